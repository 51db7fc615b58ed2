# How the GPU ring's sources, and the Vulkan interface's on top of them, are
# compiled. spout_ring_rules(TARGET) and spout_vulkan_rules(TARGET) give
# TARGET its include path, on which the headers it must not include are
# shadowed by headers that stop the build: OpenGL's (and EGL's) for both, the
# library's OpenGL layers (src/gl, src/gpu/gl) for both, and the Vulkan
# interface (src/gpu/vulkan) for the ring. A file that includes one, even
# through another header, does not compile: the ring and the Vulkan
# interface know no OpenGL, and includes point down.
set(spout_rules_src_dir ${CMAKE_CURRENT_LIST_DIR}/../src)
set(spout_rules_shadow_root ${CMAKE_CURRENT_BINARY_DIR}/layer-shadows)

function(spout_shadow layer header message)
  set(text "#error \"${header}: ${message}\"\n")
  set(path ${spout_rules_shadow_root}/${layer}/${header})
  # Written only when it changes, so that a new configure rebuilds nothing.
  if(EXISTS ${path})
    file(READ ${path} old)
    if(old STREQUAL text)
      return()
    endif()
  endif()
  file(WRITE ${path} "${text}")
endfunction()

set(spout_rules_gl_headers epoxy/gl.h epoxy/egl.h epoxy/glx.h GL/gl.h GL/glext.h GL/glcorearb.h GL/glx.h
    GLES2/gl2.h GLES3/gl3.h EGL/egl.h)
file(GLOB spout_rules_gl_layers CONFIGURE_DEPENDS RELATIVE ${spout_rules_src_dir}
     ${spout_rules_src_dir}/gl/*.h ${spout_rules_src_dir}/gpu/gl/*.h)
file(GLOB spout_rules_vulkan_layer CONFIGURE_DEPENDS RELATIVE ${spout_rules_src_dir}
     ${spout_rules_src_dir}/gpu/vulkan/*.h)
foreach(header ${spout_rules_gl_headers})
  spout_shadow(ring ${header} "the GPU ring knows no OpenGL")
  spout_shadow(vulkan ${header} "the Vulkan interface knows no OpenGL")
endforeach()
foreach(header ${spout_rules_gl_layers})
  spout_shadow(ring ${header} "the GPU ring uses base/, shm/ and image/ only")
  spout_shadow(vulkan ${header} "the Vulkan interface uses the ring, base/, shm/ and image/ only")
endforeach()
foreach(header ${spout_rules_vulkan_layer})
  spout_shadow(ring ${header} "the GPU ring uses base/, shm/ and image/ only")
endforeach()

find_path(VULKAN_HEADERS_DIR vulkan/vulkan.h REQUIRED)

function(spout_layer_rules target layer)
  # The shadows come first, before the sources and the system's headers.
  target_include_directories(${target} BEFORE PRIVATE ${spout_rules_shadow_root}/${layer})
  target_include_directories(${target} PRIVATE ${spout_rules_src_dir} ${VULKAN_HEADERS_DIR})
  target_link_libraries(${target} PRIVATE spout_headers)
  set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
endfunction()
function(spout_ring_rules target)
  spout_layer_rules(${target} ring)
endfunction()
function(spout_vulkan_rules target)
  spout_layer_rules(${target} vulkan)
endfunction()
