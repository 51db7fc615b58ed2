// The Vulkan interface (spout_vulkan.h) on lavapipe, with the validation
// layers on: any message they print fails the test. Two handles on one device
// share the GPU ring as two processes would (the hand-over socket checks the
// peer's pid, which is then this process's own); a vk_sender example in a
// process of its own is the peer that gets killed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "gpu/ring/descriptor_socket.h"
#include "process_descriptors.h"
#include "shm/gpu_area.h"
#include "shm/layout.h"
#include "shm/sender_channel.h"
#include "spout_vulkan.h"

extern "C" {
#include "vk_headless.h"
}

extern char** environ;

namespace {

using spout_test::open_descriptors;

void pause_ms(long ms) {
    const timespec pause{ms / 1000, (ms % 1000) * 1'000'000};
    nanosleep(&pause, nullptr);
}

class VulkanInterface : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("VEMO_VK_VALIDATION", "1", 1);
        ASSERT_TRUE(vk_headless_open(&vk_));
        messages_before_ = vk_headless_messages();
        device_ = vk_headless_describe(&vk_);
    }
    void TearDown() override {
        for (vk_picture& picture : pictures_) vk_picture_destroy(&vk_, &picture);
        vk_headless_close(&vk_);
        EXPECT_EQ(vk_headless_messages(), messages_before_) << "the validation layers reported the messages above";
    }

    spout_vulkan::Share share() { return spout_vulkan::Share(device_); }
    vk_picture& picture(std::uint32_t width, std::uint32_t height) {
        pictures_.emplace_back();
        EXPECT_TRUE(vk_picture_create(&vk_, &pictures_.back(), width, height, VK_FORMAT_R8G8B8A8_UNORM, 4));
        return pictures_.back();
    }
    // Frame n of the examples' picture, top row first.
    static std::vector<std::uint8_t> frame(const vk_picture& p, std::uint32_t n) {
        std::vector<std::uint8_t> texels(p.bytes);
        std::size_t i = 0;
        for (std::uint32_t y = 0; y < p.height; ++y) {
            for (std::uint32_t x = 0; x < p.width; ++x) {
                texels[i++] = static_cast<std::uint8_t>(x);
                texels[i++] = static_cast<std::uint8_t>(y);
                texels[i++] = static_cast<std::uint8_t>(n);
                texels[i++] = 255;
            }
        }
        return texels;
    }
    void paint(vk_picture& p, std::uint32_t n) {
        const auto texels = frame(p, n);
        std::memcpy(p.pixels, texels.data(), p.bytes);
        ASSERT_TRUE(vk_picture_upload(&vk_, &p));
    }
    bool holds(vk_picture& p, std::uint32_t n) {
        return vk_picture_download(&vk_, &p) && std::memcmp(p.pixels, frame(p, n).data(), p.bytes) == 0;
    }
    // Records and runs one layout change of `p`'s image, as the caller's own
    // work would: the validation layers check that `from` is its layout.
    bool transition(vk_picture& p, VkImageLayout from, VkImageLayout to, VkSemaphore signal = VK_NULL_HANDLE) {
        VkCommandBufferBeginInfo begin{};
        begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        if (vkResetCommandBuffer(vk_.commands, 0) != VK_SUCCESS || vkBeginCommandBuffer(vk_.commands, &begin)) {
            return false;
        }
        VkImageMemoryBarrier barrier{};
        barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
        barrier.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
        barrier.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT;
        barrier.oldLayout = from;
        barrier.newLayout = to;
        barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.image = p.image;
        barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCmdPipelineBarrier(vk_.commands, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0,
                             nullptr, 0, nullptr, 1, &barrier);
        if (vkEndCommandBuffer(vk_.commands) != VK_SUCCESS) return false;
        VkSubmitInfo submit{};
        submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &vk_.commands;
        submit.signalSemaphoreCount = signal ? 1 : 0;
        submit.pSignalSemaphores = &signal;
        return vkResetFences(vk_.device, 1, &vk_.fence) == VK_SUCCESS &&
               vkQueueSubmit(vk_.queue, 1, &submit, vk_.fence) == VK_SUCCESS &&
               vkWaitForFences(vk_.device, 1, &vk_.fence, VK_TRUE, UINT64_MAX) == VK_SUCCESS;
    }
    // Receives until a frame comes through the GPU ring (the hand-over takes
    // one of the sender's frames), resending `sent` meanwhile.
    bool receive_on_gpu(spout_vulkan::Share& sender, vk_picture& sent, spout_vulkan::Share& receiver,
                        vk_picture& into) {
        for (int attempt = 0; attempt < 50; ++attempt) {
            if (!sender.SendImage(sent.image, VK_IMAGE_LAYOUT_GENERAL, sent.format, sent.width, sent.height)) {
                return false;
            }
            if (receiver.ReceiveImage(into.image, VK_IMAGE_LAYOUT_GENERAL, into.format, into.width, into.height) &&
                receiver.GetGpuSharing()) {
                return true;
            }
        }
        return false;
    }

    vk_headless vk_{};
    spout_vk_device device_{};
    unsigned messages_before_ = 0;
    std::deque<vk_picture> pictures_;  // handed out by reference: never moved
};

TEST_F(VulkanInterface, ListsTheExtensionForExternalMemory) {
    std::uint32_t count = 0;
    const char* const* names = spout_vk_required_device_extensions(&count);
    ASSERT_EQ(count, 1u);
    EXPECT_STREQ(names[0], VK_KHR_EXTERNAL_MEMORY_FD_EXTENSION_NAME);
}

TEST_F(VulkanInterface, FramesCrossTheRingAndFollowASizeChange) {
    auto sender = share();
    auto receiver = share();
    ASSERT_TRUE(sender.valid() && receiver.valid());
    const std::string name = "vk-ring-" + std::to_string(getpid());
    sender.SetSenderName(name.c_str());
    receiver.SetReceiverName(name.c_str());
    vk_picture& small = picture(64, 48);
    vk_picture& small_in = picture(64, 48);
    paint(small, 5);
    ASSERT_TRUE(receive_on_gpu(sender, small, receiver, small_in)) << receiver.GetLastStatusDetail();
    EXPECT_TRUE(sender.GetGpuSharing());
    EXPECT_TRUE(holds(small_in, 5));

    // Another size: the receiver is told the new one, receives nothing into
    // the old image, and takes the next frame through the new ring.
    vk_picture& large = picture(100, 30);
    vk_picture& large_in = picture(100, 30);
    paint(large, 9);
    ASSERT_TRUE(sender.SendImage(large.image, VK_IMAGE_LAYOUT_GENERAL, large.format, 100, 30));
    spout_vk_frame_info info{};
    EXPECT_FALSE(receiver.ReceiveImage(small_in.image, VK_IMAGE_LAYOUT_GENERAL, small_in.format, 64, 48, &info));
    EXPECT_EQ(receiver.GetLastStatus(), SPOUT_STATUS_TEXTURE_SIZE_MISMATCH);
    EXPECT_EQ(info.width, 100u);
    EXPECT_EQ(info.height, 30u);
    EXPECT_EQ(info.format, VK_FORMAT_R8G8B8A8_UNORM);
    EXPECT_TRUE(holds(small_in, 5));
    ASSERT_TRUE(receive_on_gpu(sender, large, receiver, large_in));
    EXPECT_TRUE(holds(large_in, 9));
    EXPECT_EQ(sender.GetLastStatus(), SPOUT_STATUS_OK);
}

// A sender that drops its ring (GPU sharing turned off for one frame) and
// makes it again for frames of the same size offers the new ring in the same
// segment: a receiver of the old one takes the new one, instead of reading
// pixels through a socket that is gone for the rest of the stream.
TEST_F(VulkanInterface, ARingMadeAgainForTheSameFramesIsOfferedAgain) {
    auto sender = share();
    auto receiver = share();
    ASSERT_TRUE(sender.valid() && receiver.valid());
    const std::string name = "vk-again-" + std::to_string(getpid());
    sender.SetSenderName(name.c_str());
    receiver.SetReceiverName(name.c_str());
    vk_picture& sent = picture(64, 48);
    vk_picture& into = picture(64, 48);
    paint(sent, 3);
    ASSERT_TRUE(receive_on_gpu(sender, sent, receiver, into)) << receiver.GetLastStatusDetail();

    ::setenv("SPOUT_GPU_SHARING", "0", 1);
    const bool sent_without_ring = sender.SendImage(sent.image, VK_IMAGE_LAYOUT_GENERAL, sent.format, 64, 48);
    const bool ring_kept = sender.GetGpuSharing();
    ::unsetenv("SPOUT_GPU_SHARING");
    ASSERT_TRUE(sent_without_ring);
    EXPECT_FALSE(ring_kept);

    paint(sent, 4);
    ASSERT_TRUE(receive_on_gpu(sender, sent, receiver, into)) << receiver.GetLastStatusDetail();
    EXPECT_TRUE(sender.GetGpuSharing());
    EXPECT_TRUE(holds(into, 4));
}

TEST_F(VulkanInterface, FramesLeaveNoDescriptorOrObjectBehind) {
    const std::string name = "vk-leak-" + std::to_string(getpid());
    // What the library keeps for the process (the registry, the hand-over
    // thread's wake-up) is counted before.
    ASSERT_TRUE(spout_test::keep_library_descriptors());
    const std::size_t before = open_descriptors();
    {
        auto sender = share();
        auto receiver = share();
        sender.SetSenderName(name.c_str());
        receiver.SetReceiverName(name.c_str());
        vk_picture& sent = picture(32, 32);
        vk_picture& into = picture(32, 32);
        paint(sent, 1);
        ASSERT_TRUE(receive_on_gpu(sender, sent, receiver, into));
        const std::size_t during = open_descriptors();
        for (int frame = 0; frame < 100; ++frame) {
            ASSERT_TRUE(sender.SendImage(sent.image, VK_IMAGE_LAYOUT_GENERAL, sent.format, 32, 32));
            ASSERT_TRUE(receiver.ReceiveImage(into.image, VK_IMAGE_LAYOUT_GENERAL, into.format, 32, 32));
        }
        EXPECT_EQ(open_descriptors(), during);
    }
    EXPECT_EQ(open_descriptors(), before);
}

// Images go back in the layout they came in, whatever it is, and a send
// waits for the semaphore it is given (and leaves it unsignalled, as any
// wait does): the caller's next use of each is checked by the validation
// layers.
// Every format with an OpenGL twin arrives bit for bit, first through
// memory (the first frame a receiver takes), then through the ring.
TEST_F(VulkanInterface, EveryFormatArrivesBitForBitThroughMemoryAndTheRing) {
    struct Format {
        VkFormat format;
        std::uint32_t bytes_per_pixel;
    };
    const Format formats[] = {
        {VK_FORMAT_R8G8B8A8_UNORM, 4},
        {VK_FORMAT_R8G8B8A8_SRGB, 4},
        {VK_FORMAT_R16G16B16A16_SFLOAT, 8},
        {VK_FORMAT_R32G32B32A32_SFLOAT, 16},
        {VK_FORMAT_A2B10G10R10_UNORM_PACK32, 4},
        {VK_FORMAT_R16G16B16A16_UNORM, 8},
        {VK_FORMAT_R8G8_UNORM, 2},
        {VK_FORMAT_R16G16_SFLOAT, 4},
        {VK_FORMAT_R32G32_SFLOAT, 8},
        {VK_FORMAT_R8_UNORM, 1},
        {VK_FORMAT_R16_SFLOAT, 2},
        {VK_FORMAT_R32_SFLOAT, 4},
    };
    std::uint32_t seed = 1;
    for (const Format& f : formats) {
        const std::string name = "vk-format-" + std::to_string(getpid()) + "-" + std::to_string(f.format);
        auto sender = share();
        auto receiver = share();
        sender.SetSenderName(name.c_str());
        receiver.SetReceiverName(name.c_str());
        pictures_.emplace_back();
        vk_picture& sent = pictures_.back();
        ASSERT_TRUE(vk_picture_create(&vk_, &sent, 29, 17, f.format, f.bytes_per_pixel));
        pictures_.emplace_back();
        vk_picture& into = pictures_.back();
        ASSERT_TRUE(vk_picture_create(&vk_, &into, 29, 17, f.format, f.bytes_per_pixel));
        // Noise, but finite where the format is a float: copies keep every
        // bit, and NaNs would only make a difference harder to read.
        auto* bytes = static_cast<std::uint8_t*>(sent.pixels);
        for (std::size_t i = 0; i < sent.bytes; ++i) {
            seed = seed * 1103515245u + 12345u;
            bytes[i] = static_cast<std::uint8_t>(seed >> 16) & 0x3f;
        }
        const std::vector<std::uint8_t> expected(bytes, bytes + sent.bytes);
        ASSERT_TRUE(vk_picture_upload(&vk_, &sent));
        for (const bool gpu : {false, true}) {
            bool taken = false;
            for (int attempt = 0; attempt < 50 && !taken; ++attempt) {
                ASSERT_TRUE(sender.SendImage(sent.image, VK_IMAGE_LAYOUT_GENERAL, f.format, 29, 17)) << f.format;
                taken = receiver.ReceiveImage(into.image, VK_IMAGE_LAYOUT_GENERAL, f.format, 29, 17) &&
                        receiver.GetGpuSharing() == gpu;
            }
            ASSERT_TRUE(taken) << f.format << (gpu ? " through the ring" : " through memory");
            ASSERT_TRUE(vk_picture_download(&vk_, &into));
            EXPECT_EQ(std::memcmp(into.pixels, expected.data(), expected.size()), 0)
                << f.format << (gpu ? " through the ring" : " through memory");
        }
    }
}

// BGRA images (the usual swapchain format) have no twin on the ring: they
// send as RGBA8 frames through memory, and take RGBA8 frames the same way.
TEST_F(VulkanInterface, BgraImagesGoThroughMemoryWithRedAndBlueInPlace) {
    const std::string name = "vk-bgra-" + std::to_string(getpid());
    auto rgba_side = share();
    auto bgra_side = share();
    vk_picture& rgba = picture(24, 10);
    pictures_.emplace_back();
    vk_picture& bgra = pictures_.back();
    ASSERT_TRUE(vk_picture_create(&vk_, &bgra, 24, 10, VK_FORMAT_B8G8R8A8_UNORM, 4));
    paint(rgba, 6);
    auto swapped = frame(rgba, 6);
    for (std::size_t i = 0; i < swapped.size(); i += 4) std::swap(swapped[i], swapped[i + 2]);

    // RGBA sender (on the ring), BGRA receiver (from memory).
    rgba_side.SetSenderName(name.c_str());
    bgra_side.SetReceiverName(name.c_str());
    bool taken = false;
    for (int attempt = 0; attempt < 20 && !taken; ++attempt) {
        ASSERT_TRUE(rgba_side.SendImage(rgba.image, VK_IMAGE_LAYOUT_GENERAL, rgba.format, 24, 10));
        taken = bgra_side.ReceiveImage(bgra.image, VK_IMAGE_LAYOUT_GENERAL, bgra.format, 24, 10);
        EXPECT_FALSE(bgra_side.GetGpuSharing());
    }
    ASSERT_TRUE(taken) << bgra_side.GetLastStatusDetail();
    ASSERT_TRUE(vk_picture_download(&vk_, &bgra));
    EXPECT_EQ(std::memcmp(bgra.pixels, swapped.data(), swapped.size()), 0);
    rgba_side.ReleaseSender();
    bgra_side.ReleaseReceiver();

    // BGRA sender (memory only), RGBA receiver.
    bgra_side.SetSenderName(name.c_str());
    rgba_side.SetReceiverName(name.c_str());
    vk_picture& into = picture(24, 10);
    spout_vk_frame_info info{};
    ASSERT_TRUE(bgra_side.SendImage(bgra.image, VK_IMAGE_LAYOUT_GENERAL, bgra.format, 24, 10));
    EXPECT_FALSE(bgra_side.GetGpuSharing());
    ASSERT_TRUE(rgba_side.ReceiveImage(into.image, VK_IMAGE_LAYOUT_GENERAL, into.format, 24, 10, &info));
    EXPECT_EQ(info.format, VK_FORMAT_R8G8B8A8_UNORM);
    EXPECT_TRUE(holds(into, 6));
}

TEST_F(VulkanInterface, GivesImagesBackInTheirLayoutAndWaitsForTheSemaphore) {
    auto sender = share();
    auto receiver = share();
    const std::string name = "vk-layout-" + std::to_string(getpid());
    sender.SetSenderName(name.c_str());
    receiver.SetReceiverName(name.c_str());
    vk_picture& sent = picture(40, 24);
    vk_picture& into = picture(40, 24);
    paint(sent, 3);
    VkSemaphoreCreateInfo semaphore_info{};
    semaphore_info.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
    VkSemaphore rendered = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateSemaphore(vk_.device, &semaphore_info, nullptr, &rendered), VK_SUCCESS);
    const VkImageLayout layouts[] = {VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                     VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_GENERAL};
    for (const VkImageLayout layout : layouts) {
        bool on_gpu = false;
        for (int attempt = 0; attempt < 50 && !on_gpu; ++attempt) {
            ASSERT_TRUE(transition(sent, VK_IMAGE_LAYOUT_GENERAL, layout, rendered));
            ASSERT_TRUE(sender.SendImage(sent.image, layout, sent.format, 40, 24, rendered)) << layout;
            ASSERT_TRUE(transition(sent, layout, VK_IMAGE_LAYOUT_GENERAL));
            ASSERT_TRUE(transition(into, VK_IMAGE_LAYOUT_GENERAL, layout));
            const bool got = receiver.ReceiveImage(into.image, layout, into.format, 40, 24);
            ASSERT_TRUE(transition(into, layout, VK_IMAGE_LAYOUT_GENERAL));
            on_gpu = got && receiver.GetGpuSharing();
        }
        EXPECT_TRUE(on_gpu) << layout;
        EXPECT_TRUE(holds(into, 3)) << layout;
    }
    vkDestroySemaphore(vk_.device, rendered, nullptr);
}

// A hostile sender: its segment offers a ring on this very device, and its
// socket answers with a ring that does not hold up (or the offer is of
// another device). The receiver imports nothing it should not, never
// crashes, and takes every frame from the slots' pixels instead, exactly.
TEST_F(VulkanInterface, AHostileRingIsRefusedAndFramesComeFromMemory) {
    namespace shm = spout::shm;
    namespace gpu = spout::gpu;
    VkPhysicalDeviceIDProperties id{};
    id.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES;
    VkPhysicalDeviceProperties2 properties{};
    properties.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
    properties.pNext = &id;
    vkGetPhysicalDeviceProperties2(vk_.physical, &properties);
    constexpr std::uint32_t kSide = 32;
    const std::uint64_t image_bytes = std::uint64_t{kSide} * kSide * 4;
    struct Case {
        const char* what;
        std::uint64_t memory_size;  // said in the ring message
        std::uint64_t memfd_size;   // what each descriptor holds
        std::uint32_t width;        // said in the ring message
        bool pipe;                  // descriptors that are no memory at all
        bool other_device = false;  // the offer names another device
    };
    const Case cases[] = {
        {"more memory than the descriptor holds", std::uint64_t{1} << 40, image_bytes, kSide, false},
        {"less memory than the image needs", 16, 16, kSide, false},
        {"a size other than the segment's", image_bytes * 4, image_bytes * 4, kSide * 2, false},
        {"descriptors of pipes", image_bytes, 0, kSide, true},
        // Not hostile, only elsewhere: a device whose UUIDs are not ours.
        {"another device's ring", image_bytes, image_bytes, kSide, false, true},
    };
    vk_picture& into = picture(kSide, kSide);
    for (const Case& c : cases) {
        const std::string name = "vk-hostile-" + std::to_string(getpid()) + "-" + std::to_string(&c - cases);
        shm::SenderChannel channel(name);
        auto server = gpu::RingServer::listen();
        ASSERT_TRUE(server);
        std::vector<int> fds;
        for (std::uint32_t slot = 0; slot < shm::layout::kSlotCount; ++slot) {
            if (c.pipe) {
                int ends[2];
                ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
                close(ends[1]);
                fds.push_back(ends[0]);
            } else {
                const int fd = memfd_create("hostile ring", MFD_CLOEXEC);
                ASSERT_GE(fd, 0);
                ASSERT_EQ(ftruncate(fd, static_cast<off_t>(c.memfd_size)), 0);
                fds.push_back(fd);
            }
        }
        gpu::RingMessage ring{};
        ring.type = gpu::kRingMessage;
        ring.slot_count = shm::layout::kSlotCount;
        ring.width = c.width;
        ring.height = kSide;
        ring.format = 0x8058;  // GL_RGBA8
        for (std::uint32_t slot = 0; slot < shm::layout::kSlotCount; ++slot) ring.memory_size[slot] = c.memory_size;
        auto receiver = share();
        receiver.SetReceiverName(name.c_str());
        bool received = false;
        for (std::uint32_t n = 0; n < 20; ++n) {
            std::byte* pixels = channel.begin_frame({kSide, kSide, 0x8058, 4});
            ASSERT_NE(pixels, nullptr);
            const shm::SegmentLayout* layout = channel.segment_layout();
            if (n == 0) {
                shm::GpuOffer offer;
                offer.ring_slots = layout->slot_count;
                offer.vk_format = VK_FORMAT_R8G8B8A8_UNORM;
                std::memcpy(offer.device_uuid.data(), id.deviceUUID, VK_UUID_SIZE);
                std::memcpy(offer.driver_uuid.data(), id.driverUUID, VK_UUID_SIZE);
                if (c.other_device) offer.device_uuid[0] ^= 0xff;
                offer.socket_name = server->name();
                shm::publish_gpu_offer(channel.segment_image(), offer);
                ring.segment_id = layout->segment_id;
            }
            // The slot keeps the picture bottom row first.
            const auto picture_rows = frame(into, n);
            for (std::uint32_t row = 0; row < kSide; ++row) {
                std::memcpy(pixels + std::size_t{row} * kSide * 4,
                            picture_rows.data() + std::size_t{kSide - 1 - row} * kSide * 4, kSide * 4);
            }
            shm::mark_slot_pixels(channel.segment_image(), *layout, *channel.slot_in_progress(), true);
            shm::mark_slot_ring(channel.segment_image(), *layout, *channel.slot_in_progress(), true);
            server->serve(ring, fds);
            channel.commit_frame();
            received = receiver.ReceiveImage(into.image, VK_IMAGE_LAYOUT_GENERAL, into.format, kSide, kSide);
            EXPECT_FALSE(receiver.GetGpuSharing()) << c.what;
            if (received) {
                EXPECT_TRUE(holds(into, n)) << c.what << ", frame " << n;
            }
        }
        EXPECT_TRUE(received) << c.what << ": " << receiver.GetLastStatusDetail();
        for (const int fd : fds) close(fd);
    }
}

// A new name that cannot be had leaves the sender under its old one.
TEST_F(VulkanInterface, ANameTakenElsewhereLeavesTheSenderUnderItsOldName) {
    const std::string old_name = "vk-old-" + std::to_string(getpid());
    const std::string taken = "vk-taken-" + std::to_string(getpid());
    auto sender = share();
    auto holder = share();
    auto receiver = share();
    vk_picture& sent = picture(16, 16);
    vk_picture& into = picture(16, 16);
    paint(sent, 4);
    holder.SetSenderName(taken.c_str());
    ASSERT_TRUE(holder.SendImage(sent.image, VK_IMAGE_LAYOUT_GENERAL, sent.format, 16, 16));
    sender.SetSenderName(old_name.c_str());
    ASSERT_TRUE(sender.SendImage(sent.image, VK_IMAGE_LAYOUT_GENERAL, sent.format, 16, 16));
    sender.SetSenderName(taken.c_str());
    EXPECT_FALSE(sender.SendImage(sent.image, VK_IMAGE_LAYOUT_GENERAL, sent.format, 16, 16));
    EXPECT_EQ(sender.GetLastStatus(), SPOUT_STATUS_NAME_TAKEN);
    receiver.SetReceiverName(old_name.c_str());
    EXPECT_TRUE(receiver.ReceiveImage(into.image, VK_IMAGE_LAYOUT_GENERAL, into.format, 16, 16))
        << receiver.GetLastStatusDetail();
    EXPECT_TRUE(holds(into, 4));
}

TEST_F(VulkanInterface, RefusesWhatItCannotSendOrGiveBack) {
    auto sender = share();
    vk_picture& p = picture(8, 8);
    struct Case {
        const char* what;
        const char* name;
        VkImage image;
        VkImageLayout layout;
        VkFormat format;
        std::uint32_t width;
        spout_status status;
    };
    const Case cases[] = {
        {"no image", "n", VK_NULL_HANDLE, VK_IMAGE_LAYOUT_GENERAL, VK_FORMAT_R8G8B8A8_UNORM, 8,
         SPOUT_STATUS_NULL_ARGUMENT},
        {"undefined layout", "n", p.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_FORMAT_R8G8B8A8_UNORM, 8,
         SPOUT_STATUS_INVALID_ARGUMENT},
        {"a format frames do not carry", "n", p.image, VK_IMAGE_LAYOUT_GENERAL, VK_FORMAT_R5G6B5_UNORM_PACK16, 8,
         SPOUT_STATUS_UNSUPPORTED_FORMAT},
        {"zero width", "n", p.image, VK_IMAGE_LAYOUT_GENERAL, VK_FORMAT_R8G8B8A8_UNORM, 0,
         SPOUT_STATUS_INVALID_ARGUMENT},
        {"no name", "", p.image, VK_IMAGE_LAYOUT_GENERAL, VK_FORMAT_R8G8B8A8_UNORM, 8, SPOUT_STATUS_NAME_EMPTY},
    };
    for (const Case& c : cases) {
        sender.SetSenderName(c.name);
        EXPECT_FALSE(sender.SendImage(c.image, c.layout, c.format, c.width, 8)) << c.what;
        EXPECT_EQ(sender.GetLastStatus(), c.status) << c.what;
    }
    EXPECT_EQ(spout_vk_create(nullptr), nullptr);
    spout_vk_device old = device_;
    old.api_version = VK_API_VERSION_1_0;
    EXPECT_EQ(spout_vk_create(&old), nullptr);
    EXPECT_FALSE(spout_vk_send_image(nullptr, p.image, VK_IMAGE_LAYOUT_GENERAL, VK_FORMAT_R8G8B8A8_UNORM, 8, 8,
                                     VK_NULL_HANDLE, 0));
    EXPECT_EQ(spout_vk_last_status(nullptr), SPOUT_STATUS_NULL_ARGUMENT);
    EXPECT_EQ(spout_vk_wait_for_frame(nullptr, 0), SPOUT_WAIT_ERROR);
}

#ifdef VK_SENDER_PATH
// A sender killed mid-stream: the receiver is told it is gone, keeps its
// image as it was, holds none of its descriptors afterwards, and takes a new
// sender of the same name (at another size) through its ring.
TEST_F(VulkanInterface, ASenderKilledMidStreamIsFollowedByTheNextOne) {
    const std::string name = "vk-killed-" + std::to_string(getpid());
    auto start = [&](const char* width, const char* height) {
        std::vector<std::string> args{VK_SENDER_PATH, name, width, height, "100000"};
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        EXPECT_EQ(posix_spawn(&pid, VK_SENDER_PATH, nullptr, nullptr, argv.data(), environ), 0);
        return pid;
    };
    auto receiver = share();
    receiver.SetReceiverName(name.c_str());
    // What the library keeps for the process (the registry, the hand-over
    // thread's wake-up) is counted before.
    ASSERT_TRUE(spout_test::keep_library_descriptors());
    const std::size_t before = open_descriptors();
    auto receive_first_gpu_frame = [&](vk_picture& into) {
        for (int attempt = 0; attempt < 2000; ++attempt) {
            receiver.WaitForFrame(50);
            if (receiver.ReceiveImage(into.image, VK_IMAGE_LAYOUT_GENERAL, into.format, into.width, into.height) &&
                receiver.GetGpuSharing()) {
                return true;
            }
        }
        return false;
    };
    vk_picture& first = picture(48, 40);
    pid_t pid = start("48", "40");
    ASSERT_TRUE(receive_first_gpu_frame(first));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(receiver.WaitForFrame(2000), SPOUT_WAIT_SENDER_GONE);
    EXPECT_FALSE(receiver.ReceiveImage(first.image, VK_IMAGE_LAYOUT_GENERAL, first.format, 48, 40));
    EXPECT_EQ(receiver.GetLastStatus(), SPOUT_STATUS_NO_SENDER);
    EXPECT_EQ(open_descriptors(), before);

    vk_picture& second = picture(50, 20);
    pid = start("50", "20");
    const bool taken = receive_first_gpu_frame(second);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    ASSERT_TRUE(taken);
    pause_ms(10);
    receiver.ReleaseReceiver();
    EXPECT_EQ(open_descriptors(), before);
}
#endif

}  // namespace
