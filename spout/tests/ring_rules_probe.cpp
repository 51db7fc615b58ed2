// Compiled as the GPU ring's files are (spout_ring_rules), including the one
// header RING_PROBE_INCLUDE names: the ring's own headers and those it may
// use build, and a header of OpenGL or of a layer above the ring stops the
// build with the reason (ctest's ring_rules.* tests).
#include RING_PROBE_INCLUDE
