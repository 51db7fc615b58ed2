// The checks a receiver makes of the memory a sender hands it for its GPU
// ring, on real descriptors of every kind a sender could send, at the edges
// of the sizes. (gpu_hostile_test.cpp sends them from another process.)
#include <epoxy/gl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/unique_fd.h"
#include "gpu/ring/ring_checks.h"

namespace {

using spout::base::UniqueFd;

// Every file a case makes is 64 KiB, so the cases declaring kFileBytes and kFileBytes + 1 sit on
// either side of the memfd's real size.
constexpr std::uint64_t kFileBytes = 64 * 1024;

// The size is set before the seals go on, since a growing seal would otherwise block the
// ftruncate; any failure gives an empty UniqueFd, which a case expecting the memory to be taken
// then reports as refused.
UniqueFd memfd_sealed_with(unsigned int seals) {
    UniqueFd fd(memfd_create("ring-checks", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd.valid() || ftruncate(fd.get(), kFileBytes) != 0) return {};
    // With seals 0 no seal is added, leaving a memfd that could be sealed but is not.
    if (seals && fcntl(fd.get(), F_ADD_SEALS, seals) != 0) return {};
    return fd;
}

// The pid in the name keeps parallel test processes apart under O_EXCL, and the name is unlinked
// at once so only the descriptor keeps the object alive.
UniqueFd shm_file() {
    const std::string name = "/ring-checks-" + std::to_string(getpid());
    UniqueFd fd(shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    shm_unlink(name.c_str());
    if (!fd.valid() || ftruncate(fd.get(), kFileBytes) != 0) return {};
    return fd;
}

UniqueFd disk_file() {
    // O_TMPFILE makes an unnamed regular file on the disk's filesystem, gone with its last
    // descriptor.
    UniqueFd fd(open("/var/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!fd.valid() || ftruncate(fd.get(), kFileBytes) != 0) return {};
    return fd;
}

TEST(GpuRingChecks, OnlyAMemfdSealedAgainstShrinkingThatHoldsTheImageIsTaken) {
    int pipe_ends[2], socket_ends[2];
    ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, socket_ends), 0);
    // These own the originals; each case below dups one with F_DUPFD_CLOEXEC, so closing a case's
    // descriptor leaves the others open.
    const UniqueFd pipe_read(pipe_ends[0]), pipe_write(pipe_ends[1]);
    const UniqueFd socket_a(socket_ends[0]), socket_b(socket_ends[1]);
    const UniqueFd null_device(open("/dev/null", O_RDWR | O_CLOEXEC));
    struct Case {
        const char* what;
        std::function<UniqueFd()> make;
        std::uint64_t memory_size;
        const char* refusal;  // part of the reason; null: taken
    };
    // 64 × 64 texels × 4 bytes, the RGBA8 image ring_image_bytes yields below.
    const std::uint64_t image = 16384;
    // Taken: a declared size from image (16384) up to the memfd's 65536; refused: 16383, 65537 and
    // 2^64-1, this last by the memfd-size check.
    const Case cases[] = {
        {"as Mesa seals its exports", [] { return memfd_sealed_with(F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL); },
         image, nullptr},
        {"sealed against shrinking only", [] { return memfd_sealed_with(F_SEAL_SHRINK); }, image, nullptr},
        {"declaring the whole memfd", [] { return memfd_sealed_with(F_SEAL_SHRINK); }, kFileBytes, nullptr},
        {"declaring a byte more than the memfd", [] { return memfd_sealed_with(F_SEAL_SHRINK); }, kFileBytes + 1,
         "in a memfd of"},
        {"declaring a byte less than the image", [] { return memfd_sealed_with(F_SEAL_SHRINK); }, image - 1,
         "for an image of"},
        {"declaring 2^64-1 bytes", [] { return memfd_sealed_with(F_SEAL_SHRINK); }, UINT64_MAX, "in a memfd of"},
        {"sealed against growing only", [] { return memfd_sealed_with(F_SEAL_GROW | F_SEAL_SEAL); }, image,
         "not sealed against shrinking"},
        {"unsealed", [] { return memfd_sealed_with(0); }, image, "not sealed against shrinking"},
        {"shared memory that is no memfd", shm_file, image, "not sealed against shrinking"},
        {"a file on disk", disk_file, image, "not a memfd"},
        {"a pipe", [&] { return UniqueFd(fcntl(pipe_read.get(), F_DUPFD_CLOEXEC, 0)); }, image, "special file"},
        {"a socket", [&] { return UniqueFd(fcntl(socket_a.get(), F_DUPFD_CLOEXEC, 0)); }, image, "special file"},
        {"a device", [&] { return UniqueFd(fcntl(null_device.get(), F_DUPFD_CLOEXEC, 0)); }, image, "special file"},
        {"a closed descriptor", [] { return UniqueFd(); }, image, "cannot be examined"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Made inside the loop, so every case checks a descriptor of its own, closed when the
        // iteration ends.
        const UniqueFd fd = c.make();
        const auto refused = spout::gpu::refuse_ring_memory(fd.get(), c.memory_size, image);
        if (!c.refusal) {
            // The streamed *refused runs only when this check fails, that is when refused holds a
            // reason.
            EXPECT_EQ(refused, std::nullopt) << *refused;
        } else {
            // ASSERT stops the whole test here, so the -> below never meets an empty optional.
            ASSERT_TRUE(refused);
            EXPECT_NE(refused->find(c.refusal), std::string::npos) << *refused;
        }
    }
}

// The image's size comes from the pixel-format table; a geometry whose
// bytes per texel are not the table's for its format, or whose size is out
// of range, has none.
TEST(GpuRingChecks, ImageBytesComeFromTheFormatTable) {
    using spout::shm::FrameGeometry;
    // 64 × 64 × 4 = 16384.
    EXPECT_EQ(spout::gpu::ring_image_bytes(FrameGeometry{64, 64, GL_RGBA8, 4}), 16384u);
    // 37 × 19 × 16 = 11248: sizes need not be powers of two.
    EXPECT_EQ(spout::gpu::ring_image_bytes(FrameGeometry{37, 19, GL_RGBA32F, 16}), 37u * 19 * 16);
    // RGBA8 with 1 byte per texel disagrees with the table's 4, so there is no size.
    EXPECT_EQ(spout::gpu::ring_image_bytes(FrameGeometry{64, 64, GL_RGBA8, 1}), std::nullopt);
    EXPECT_EQ(spout::gpu::ring_image_bytes(FrameGeometry{64, 64, 0x1234, 4}), std::nullopt);
    // 4294967295² × 16 bytes is out of range, so there is no size.
    EXPECT_EQ(spout::gpu::ring_image_bytes(FrameGeometry{0xffffffff, 0xffffffff, GL_RGBA32F, 16}), std::nullopt);
    // A width of zero also gives no size.
    EXPECT_EQ(spout::gpu::ring_image_bytes(FrameGeometry{0, 64, GL_RGBA8, 4}), std::nullopt);
}

}  // namespace
