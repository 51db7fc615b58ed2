// Streaming images allocates nothing per frame: once a sender and receiver
// have seen a size, SendImage (converting or not), BeginImage/CommitImage,
// GetFrameInfo, IsUpdated and ReceiveImage run without the heap. The
// program's operator new counts the calls made on each thread.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "Spout.h"

namespace {
thread_local std::size_t allocations = 0;
}  // namespace

void* operator new(std::size_t size) {
    ++allocations;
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

}  // namespace
