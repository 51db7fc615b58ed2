#include "gpu/gl/gl_memory.h"

#include <epoxy/gl.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <utility>

namespace spout::gpu {

#ifdef SPOUT_TEST_HOOKS
namespace {
std::atomic<bool> uuid_mismatch_for_testing{false};
}  // namespace

namespace testing {
void set_receiver_uuid_mismatch(bool mismatch) { uuid_mismatch_for_testing = mismatch; }
}  // namespace testing
#endif

std::optional<DeviceIds> context_device_ids(bool for_receiver) {
    if (!epoxy_has_gl_extension("GL_EXT_memory_object") || !epoxy_has_gl_extension("GL_EXT_memory_object_fd")) {
        return std::nullopt;
    }
    GLint devices = 0;
    glGetIntegerv(GL_NUM_DEVICE_UUIDS_EXT, &devices);
    // A context spanning several devices (device groups) is not one we can
    // match to a single Vulkan device.
    if (devices != 1) return std::nullopt;
    DeviceIds ids;
    glGetUnsignedBytei_vEXT(GL_DEVICE_UUID_EXT, 0, ids.device.data());
    glGetUnsignedBytevEXT(GL_DRIVER_UUID_EXT, ids.driver.data());
#ifdef SPOUT_TEST_HOOKS
    if (for_receiver && uuid_mismatch_for_testing) ids.device[0] ^= 0xff;
#else
    (void)for_receiver;
#endif
    return ids;
}

ImportedTexture::ImportedTexture(ImportedTexture&& other) noexcept
    : memory_(std::exchange(other.memory_, 0)), texture_(std::exchange(other.texture_, 0)) {}

ImportedTexture& ImportedTexture::operator=(ImportedTexture&& other) noexcept {
    if (this != &other) {
        memory_ = std::exchange(other.memory_, 0);
        texture_ = std::exchange(other.texture_, 0);
    }
    return *this;
}

void ImportedTexture::release() {
    if (texture_) glDeleteTextures(1, &texture_);
    if (memory_) glDeleteMemoryObjectsEXT(1, &memory_);
    texture_ = memory_ = 0;
}

std::optional<ImportedTexture> ImportedTexture::import(int fd, std::uint64_t memory_size, bool dedicated,
                                                       unsigned int gl_internal_format, unsigned int width,
                                                       unsigned int height, gl::StateGuard& guard) {
    if (fd < 0 || memory_size == 0 || width == 0 || height == 0) return std::nullopt;
    GLint max_size = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_size);
    if (max_size <= 0 || width > static_cast<unsigned int>(max_size) || height > static_cast<unsigned int>(max_size)) {
        return std::nullopt;
    }
    // The memory must be at least what the descriptor's object really is:
    // a size larger than the file would let the driver map past its end.
    // A descriptor whose size cannot be told (lseek fails on a FIFO or a
    // socket) is no memory at all. (A receiver checks much more of what a
    // sender hands it before it gets here: gpu/ring/ring_checks.h.)
    const off_t real_size = lseek(fd, 0, SEEK_END);
    if (real_size < 0 || static_cast<std::uint64_t>(real_size) < memory_size) return std::nullopt;
    const int owned = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (owned < 0) return std::nullopt;

    ImportedTexture result;
    glCreateMemoryObjectsEXT(1, &result.memory_);
    if (!result.memory_) {
        close(owned);
        return std::nullopt;
    }
    const GLint dedicated_flag = dedicated ? GL_TRUE : GL_FALSE;
    glMemoryObjectParameterivEXT(result.memory_, GL_DEDICATED_MEMORY_OBJECT_EXT, &dedicated_flag);
    // On success OpenGL owns `owned` and closes it with the memory object.
    glImportMemoryFdEXT(result.memory_, memory_size, GL_HANDLE_TYPE_OPAQUE_FD_EXT, owned);
    glGenTextures(1, &result.texture_);
    guard.bind_texture_2d(result.texture_);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_TILING_EXT, GL_OPTIMAL_TILING_EXT);
    glTexStorageMem2DEXT(GL_TEXTURE_2D, 1, gl_internal_format, static_cast<GLsizei>(width),
                         static_cast<GLsizei>(height), result.memory_, 0);
    GLint got_width = 0, got_height = 0, got_format = 0;
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &got_width);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &got_height);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &got_format);
    if (got_width != static_cast<GLint>(width) || got_height != static_cast<GLint>(height) ||
        static_cast<unsigned int>(got_format) != gl_internal_format) {
        result.release();
        return std::nullopt;
    }
    return result;
}

}  // namespace spout::gpu
