# libepoxy, found by its header and library alone. Its pkg-config file names
# egl, gl and x11 as private requirements, so going through pkg-config would
# make the EGL, OpenGL and X11 development packages necessary to build code
# that includes only <epoxy/gl.h>, which needs nothing but the C library.
# Gives the imported target Epoxy::Epoxy.
find_path(Epoxy_INCLUDE_DIR epoxy/gl.h)
find_library(Epoxy_LIBRARY epoxy)
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Epoxy REQUIRED_VARS Epoxy_LIBRARY Epoxy_INCLUDE_DIR)
mark_as_advanced(Epoxy_INCLUDE_DIR Epoxy_LIBRARY)
if(Epoxy_FOUND AND NOT TARGET Epoxy::Epoxy)
  add_library(Epoxy::Epoxy UNKNOWN IMPORTED)
  set_target_properties(Epoxy::Epoxy PROPERTIES
    IMPORTED_LOCATION "${Epoxy_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${Epoxy_INCLUDE_DIR}")
endif()
