// Compiled as the GPU ring's or the Vulkan interface's files are
// (spout_layer_rules), including the one header RING_PROBE_INCLUDE names:
// their own headers build, and one of OpenGL or of a layer they must not
// use stops the build with the reason (ctest's ring_rules.* tests).
#include RING_PROBE_INCLUDE
