// OpenGL's side of GPU sharing (GL_EXT_memory_object, GL_EXT_memory_object_fd):
// which device the current context runs on, and textures whose storage is
// memory imported from a descriptor.
#pragma once

#include <cstdint>
#include <optional>

#include "gl/state_guard.h"
#include "gpu/ring/vulkan_device.h"

namespace spout::gpu {

// The current context's device and driver UUIDs; nothing when it lacks the
// extensions (or the test hook below is set and `for_receiver`).
std::optional<DeviceIds> context_device_ids(bool for_receiver = false);

// A GL_TEXTURE_2D texture backed by imported memory, with the memory object
// it uses. Deleting needs the context it was made in current: release() is
// called only then; otherwise the objects are left to the context's own
// destruction.
class ImportedTexture {
public:
    ImportedTexture() = default;
    ~ImportedTexture() = default;
    ImportedTexture(ImportedTexture&& other) noexcept;
    ImportedTexture& operator=(ImportedTexture&& other) noexcept;
    ImportedTexture(const ImportedTexture&) = delete;
    ImportedTexture& operator=(const ImportedTexture&) = delete;

    // Imports a duplicate of `fd` (the caller keeps `fd`); nothing when the
    // import does not give a texture of exactly this size.
    static std::optional<ImportedTexture> import(int fd, std::uint64_t memory_size, bool dedicated,
                                                 unsigned int gl_internal_format, unsigned int width,
                                                 unsigned int height, gl::StateGuard& guard);
    unsigned int texture() const { return texture_; }
    void release();

private:
    unsigned int memory_ = 0;
    unsigned int texture_ = 0;
};

#ifdef SPOUT_TEST_HOOKS
namespace testing {
// Test builds only: makes receivers see device UUIDs that match no sender, so that the
// fallback for another device can be shown on one machine.
void set_receiver_uuid_mismatch(bool mismatch);
}  // namespace testing
#endif

}  // namespace spout::gpu
