# CMake package of the installed library: find_package(spout) gives the
# static target spout::spout with what it links against.
include(CMakeFindDependencyMacro)
find_dependency(PkgConfig)
pkg_check_modules(EPOXY REQUIRED IMPORTED_TARGET epoxy)
find_dependency(Threads)
include("${CMAKE_CURRENT_LIST_DIR}/spoutTargets.cmake")
