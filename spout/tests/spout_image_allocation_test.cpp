// Streaming images allocates nothing per frame: once a sender and receiver
// have seen a size, SendImage (converting or not), BeginImage/CommitImage,
// GetFrameInfo, IsUpdated and ReceiveImage run without the heap. The
// program's operator new counts the calls made on each thread, and refuses
// them while asked to, which shows what a member does with an exception.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "Spout.h"
#include "gl_test_context.h"

namespace {
thread_local std::size_t allocations = 0;
thread_local bool refuse_allocations = false;
}  // namespace

void* operator new(std::size_t size) {
    ++allocations;
    if (refuse_allocations) throw std::bad_alloc();
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// The nothrow form too: its default would come from another allocator (the
// sanitizer's) while its memory is given back through the delete below, which
// LLVM inside llvmpipe does when it compiles the library's blits.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    ++allocations;
    return std::malloc(size ? size : 1);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

TEST(SpoutImageAllocation, StreamingAllocatesNothingPerFrame) {
    constexpr unsigned w = 64, h = 48;
    Spout sender, receiver;
    sender.SetSenderName("image-allocation");
    receiver.SetReceiverName("image-allocation");
    const std::vector<std::byte> bgr(w * h * 3, std::byte{9});
    const std::vector<std::byte> rgba(w * h * 4, std::byte{7});
    std::vector<std::byte> out(w * h * 4);

    bool all_succeeded = true;
    const auto stream_frames = [&](int frames) {
        for (int i = 0; i < frames; ++i) {
            all_succeeded &= sender.SendImage(bgr.data(), w, h, PixelLayout::BGR8, w * 3, RowOrder::TopFirst);
            all_succeeded &= sender.SendImage(rgba.data(), w, h, PixelLayout::RGBA8, w * 4, RowOrder::BottomFirst);
            ImageView view;
            all_succeeded &= sender.BeginImage(w, h, PixelLayout::RGBA8, view);
            all_succeeded &= sender.CommitImage();
            FrameInfo info;
            all_succeeded &= receiver.GetFrameInfo(info);
            all_succeeded &= receiver.IsUpdated();
            all_succeeded &=
                receiver.ReceiveImage(out.data(), w, h, PixelLayout::BGRX8, w * 4, RowOrder::TopFirst, &info);
        }
    };
    stream_frames(3);  // registers, maps, sizes the buffers
    allocations = 0;
    stream_frames(20);
    const std::size_t counted = allocations;
    EXPECT_TRUE(all_succeeded);
    EXPECT_EQ(counted, 0u);
}

// Each member's first use makes its channel; with the heap refusing, that
// throws inside the member, which answers with its failure value instead.
// The detail texts fit std::string's inline buffer, so recording them needs
// no allocation.
template <typename Call>
auto with_heap_refusing(Call&& call) {
    refuse_allocations = true;
    auto result = call();
    refuse_allocations = false;
    return result;
}

TEST(SpoutImageAllocation, AFailedAllocationIsTheCallsFailureNotAnException) {
    constexpr unsigned w = 8, h = 4;
    std::vector<std::byte> pixels(w * h * 4);
    struct Case {
        const char* call;
        bool (*run)(Spout&, std::vector<std::byte>&);
    };
    const Case cases[] = {
        {"SendImage",
         [](Spout& s, std::vector<std::byte>& p) {
             return s.SendImage(p.data(), w, h, PixelLayout::RGBA8, w * 4, RowOrder::TopFirst);
         }},
        {"BeginImage",
         [](Spout& s, std::vector<std::byte>&) {
             ImageView view;
             return s.BeginImage(w, h, PixelLayout::RGBA8, view);
         }},
        {"ReceiveImage",
         [](Spout& s, std::vector<std::byte>& p) {
             return s.ReceiveImage(p.data(), w, h, PixelLayout::RGBA8, w * 4, RowOrder::TopFirst, nullptr);
         }},
        {"GetFrameInfo",
         [](Spout& s, std::vector<std::byte>&) {
             FrameInfo info;
             return s.GetFrameInfo(info);
         }},
        {"IsUpdated", [](Spout& s, std::vector<std::byte>&) { return s.IsUpdated(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        Spout spout;
        spout.SetSenderName("refused-heap");
        spout.SetReceiverName("refused-heap");
        EXPECT_FALSE(with_heap_refusing([&] { return c.run(spout, pixels); }));
        EXPECT_EQ(spout.GetLastStatus(), SpoutStatus::SharedMemoryFailed);
        EXPECT_STREQ(spout.GetLastStatusDetail(), "std::bad_alloc");
    }
}

// The texture calls word it for their users; the waits tell it by their
// result alone and leave the previous call's status as it was.
TEST(SpoutImageAllocation, TextureCallsSayOutOfMemoryAndWaitsOnlyAnswerError) {
    spout_test::GlContext context;
    spout_test::Texture texture;
    spout_test::specify_texture(texture, spout_test::kRgba8, 8, 4, nullptr);

    Spout sender;
    sender.SetSenderName("refused-heap-texture");
    EXPECT_FALSE(with_heap_refusing([&] { return sender.SendTexture(texture.id(), GL_TEXTURE_2D, 8, 4, false, 0); }));
    EXPECT_EQ(sender.GetLastStatus(), SpoutStatus::SharedMemoryFailed);
    EXPECT_STREQ(sender.GetLastStatusDetail(), "out of memory");

    Spout receiver;
    receiver.SetReceiverName("refused-heap-texture");
    EXPECT_FALSE(with_heap_refusing([&] { return receiver.ReceiveTexture(texture.id(), GL_TEXTURE_2D, false, 0); }));
    EXPECT_EQ(receiver.GetLastStatus(), SpoutStatus::SharedMemoryFailed);
    EXPECT_STREQ(receiver.GetLastStatusDetail(), "out of memory");

    Spout waiter;
    waiter.SetReceiverName("refused-heap-texture");
    EXPECT_FALSE(waiter.GetActiveSender(nullptr));  // a known status before the waits
    EXPECT_EQ(with_heap_refusing([&] { return waiter.WaitForFrame(0); }), FrameWait::Error);
    EXPECT_EQ(with_heap_refusing([&] { return waiter.WaitForFrameAfter(0, 0); }), FrameWait::Error);
    EXPECT_EQ(waiter.GetLastStatus(), SpoutStatus::NullArgument);
}

}  // namespace
