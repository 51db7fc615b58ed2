# CMake package of the installed library: find_package(spout) gives the
# static target spout::spout with what it links against.
include(CMakeFindDependencyMacro)
set(_spout_saved_module_path "${CMAKE_MODULE_PATH}")
list(PREPEND CMAKE_MODULE_PATH "${CMAKE_CURRENT_LIST_DIR}")
find_dependency(Epoxy)
set(CMAKE_MODULE_PATH "${_spout_saved_module_path}")
unset(_spout_saved_module_path)
find_dependency(Threads)
include("${CMAKE_CURRENT_LIST_DIR}/spoutTargets.cmake")
