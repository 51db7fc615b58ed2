/*
 * Reads SPOUT_GPU_SHARING on every call; only the exact value "0" disables sharing.
 */
#include "gpu/ring/gpu_sharing.h"

#include <cstdlib>
#include <cstring>

namespace spout::gpu {

bool gpu_sharing_allowed() {
    const char* value = std::getenv("SPOUT_GPU_SHARING");
    return !(value && std::strcmp(value, "0") == 0);
}

}  // namespace spout::gpu
