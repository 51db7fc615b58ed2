# How the GPU ring's sources are compiled: spout_ring_rules(TARGET) gives
# TARGET the ring's include path, on which OpenGL's headers and the headers
# of every layer above the ring (src/gl, src/gpu/gl, src/gpu/vulkan) are
# shadowed by headers that stop the build. A ring file that includes one,
# even through another header, does not compile: the ring knows no OpenGL,
# and its includes point down.
set(spout_ring_shadow_dir ${CMAKE_CURRENT_BINARY_DIR}/ring-shadow)
set(spout_ring_src_dir ${CMAKE_CURRENT_LIST_DIR}/../src)

function(spout_ring_shadow header message)
  set(text "#error \"${header}: ${message}\"\n")
  set(path ${spout_ring_shadow_dir}/${header})
  # Written only when it changes, so that a new configure rebuilds nothing.
  if(EXISTS ${path})
    file(READ ${path} old)
    if(old STREQUAL text)
      return()
    endif()
  endif()
  file(WRITE ${path} "${text}")
endfunction()

foreach(header epoxy/gl.h epoxy/egl.h epoxy/glx.h GL/gl.h GL/glext.h GL/glcorearb.h GL/glx.h
               GLES2/gl2.h GLES3/gl3.h EGL/egl.h)
  spout_ring_shadow(${header} "the GPU ring knows no OpenGL")
endforeach()
file(GLOB spout_ring_upper_headers CONFIGURE_DEPENDS RELATIVE ${spout_ring_src_dir}
     ${spout_ring_src_dir}/gl/*.h ${spout_ring_src_dir}/gpu/gl/*.h ${spout_ring_src_dir}/gpu/vulkan/*.h)
foreach(header ${spout_ring_upper_headers})
  spout_ring_shadow(${header} "the GPU ring uses base/, shm/ and image/ only")
endforeach()

find_path(VULKAN_HEADERS_DIR vulkan/vulkan.h REQUIRED)

function(spout_ring_rules target)
  # The shadows come first, before the sources and the system's headers.
  target_include_directories(${target} BEFORE PRIVATE ${spout_ring_shadow_dir})
  target_include_directories(${target} PRIVATE ${spout_ring_src_dir} ${VULKAN_HEADERS_DIR})
  target_link_libraries(${target} PRIVATE spout_headers)
  set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
endfunction()
