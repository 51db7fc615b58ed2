// Images in memory through the whole library, with no OpenGL context
// anywhere: SendImage and BeginImage/CommitImage in one Spout object,
// GetFrameInfo and ReceiveImage in another, real shared memory between.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Spout.h"
#include "c_enum_calls.h"
#include "image/streaming_copy.h"
#include "image_test_support.h"
#include "spout_c.h"

namespace {

using image_test::bytes_per_pixel;
using image_test::Spacing;
using image_test::StridedImage;

constexpr unsigned kGlRgba8 = 0x8058, kGlRgba16f = 0x881A, kGlRgba32f = 0x8814;

constexpr PixelLayout kAllLayouts[] = {PixelLayout::RGBA8, PixelLayout::BGRA8,   PixelLayout::RGBX8,
                                       PixelLayout::BGRX8, PixelLayout::RGB8,    PixelLayout::BGR8,
                                       PixelLayout::GRAY8, PixelLayout::RGBA16F, PixelLayout::RGBA32F};
constexpr PixelLayout kEightBitReceiveLayouts[] = {PixelLayout::RGBA8, PixelLayout::BGRA8, PixelLayout::RGBX8,
                                                   PixelLayout::BGRX8, PixelLayout::RGB8,  PixelLayout::BGR8};
constexpr RowOrder kOrders[] = {RowOrder::TopFirst, RowOrder::BottomFirst};
constexpr Spacing kSpacings[] = {Spacing::packed, Spacing::padded, Spacing::upward};

bool is_float(PixelLayout layout) { return layout == PixelLayout::RGBA16F || layout == PixelLayout::RGBA32F; }

// A sender and a receiver following it, under a name of the test's own.
class SpoutImage : public ::testing::Test {
protected:
    void SetUp() override {
        name = std::string("image-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        sender.SetSenderName(name.c_str());
        receiver.SetReceiverName(name.c_str());
    }

    bool send_rgba8(unsigned width, unsigned height, const std::vector<std::byte>& top_first) {
        return sender.SendImage(top_first.data(), width, height, PixelLayout::RGBA8,
                                static_cast<std::ptrdiff_t>(width) * 4, RowOrder::TopFirst);
    }
    // The newest frame as a packed top-first image in `layout`; empty when
    // the receive fails.
    std::vector<std::byte> receive(unsigned width, unsigned height, PixelLayout layout, FrameInfo* info = nullptr) {
        std::vector<std::byte> out(std::size_t{width} * height * bytes_per_pixel(layout));
        const auto stride = static_cast<std::ptrdiff_t>(std::size_t{width} * bytes_per_pixel(layout));
        if (!receiver.ReceiveImage(out.data(), width, height, layout, stride, RowOrder::TopFirst, info)) return {};
        return out;
    }

    std::string name;
    Spout sender, receiver;
};

// Every layout the sender takes, in both row orders and with packed, padded
// and upward-walking rows, at a size whose rows are odd: the receiver sees
// the image the sender's layout names, as RGBA8 (or the float layout itself,
// bit for bit).
TEST_F(SpoutImage, EveryLayoutRowOrderAndStrideArrivesAsItsRgba) {
    constexpr unsigned w = 7, h = 5;
    unsigned seed = 1;
    std::uint64_t last_frame = 0;
    for (const PixelLayout layout : kAllLayouts) {
        for (const RowOrder order : kOrders) {
            for (const Spacing spacing : kSpacings) {
                SCOPED_TRACE(testing::Message() << image_test::layout_name(layout) << " order "
                                                << static_cast<int>(order) << " " << image_test::spacing_name(spacing));
                const std::size_t row = w * bytes_per_pixel(layout);
                const auto image = image_test::noise(row * h, seed++);
                StridedImage source(row, h, order, spacing);
                source.fill_from(image);
                ASSERT_TRUE(sender.SendImage(source.first_row, w, h, layout, source.stride, order));

                const PixelLayout asked = is_float(layout) ? layout : PixelLayout::RGBA8;
                FrameInfo info;
                const auto received = receive(w, h, asked, &info);
                EXPECT_EQ(received, is_float(layout) ? image : image_test::expected_rgba8(image, layout));
                EXPECT_EQ(info.gl_internal_format, layout == PixelLayout::RGBA16F   ? kGlRgba16f
                                                   : layout == PixelLayout::RGBA32F ? kGlRgba32f
                                                                                    : kGlRgba8);
                EXPECT_EQ(info.frame_number, last_frame + 1);
                last_frame = info.frame_number;
            }
        }
    }
}

// Every 8-bit layout a receiver can ask for, in both row orders and with
// any stride; the bytes between the rows stay the caller's.
TEST_F(SpoutImage, ReceiverGetsEveryEightBitLayoutInEitherRowOrderAndStride) {
    constexpr unsigned w = 9, h = 4;
    const auto rgba = image_test::noise(w * h * 4, 7);
    ASSERT_TRUE(send_rgba8(w, h, rgba));
    for (const PixelLayout layout : kEightBitReceiveLayouts) {
        for (const RowOrder order : kOrders) {
            for (const Spacing spacing : kSpacings) {
                SCOPED_TRACE(testing::Message() << image_test::layout_name(layout) << " order "
                                                << static_cast<int>(order) << " " << image_test::spacing_name(spacing));
                StridedImage target(w * bytes_per_pixel(layout), h, order, spacing);
                ASSERT_TRUE(receiver.ReceiveImage(target.first_row, w, h, layout, target.stride, order, nullptr));
                EXPECT_EQ(target.logical(), image_test::expected_from_rgba8(rgba, layout));
                EXPECT_TRUE(target.padding_untouched());
            }
        }
    }
}

// Frames too large for the cache are sent and received with stores that go
// around it, converted or not: the same pixels, in both row orders and with
// packed, padded (rows starting at every alignment) and upward rows, and
// nothing written between the rows.
TEST_F(SpoutImage, FramesLargerThanTheCacheArriveExactly) {
    constexpr unsigned w = 3001;  // odd, and rows longer than a converted piece
    const struct {
        PixelLayout sent, received;
    } cases[] = {{PixelLayout::RGBA8, PixelLayout::RGBA8},
                 {PixelLayout::RGBA32F, PixelLayout::RGBA32F},
                 {PixelLayout::BGR8, PixelLayout::RGBA8},   // converted as it is sent
                 {PixelLayout::RGBA8, PixelLayout::BGR8}};  // converted as it is received
    for (const auto& c : cases) {
        const std::size_t frame_row = w * (c.sent == PixelLayout::RGBA32F ? 16 : 4);
        const auto h = static_cast<unsigned>(spout::image::streaming_threshold() / frame_row + 1);
        const std::size_t sent_row = w * bytes_per_pixel(c.sent), received_row = w * bytes_per_pixel(c.received);
        const auto image = image_test::noise(sent_row * h, 11);
        ASSERT_TRUE(
            sender.SendImage(image.data(), w, h, c.sent, static_cast<std::ptrdiff_t>(sent_row), RowOrder::TopFirst));
        const auto as_sent = c.sent == PixelLayout::RGBA32F ? image : image_test::expected_rgba8(image, c.sent);
        const auto expected =
            c.received == PixelLayout::BGR8 ? image_test::expected_from_rgba8(as_sent, c.received) : as_sent;
        for (const RowOrder order : kOrders) {
            for (const Spacing spacing : kSpacings) {
                SCOPED_TRACE(testing::Message()
                             << image_test::layout_name(c.sent) << " to " << image_test::layout_name(c.received)
                             << " order " << static_cast<int>(order) << " " << image_test::spacing_name(spacing));
                StridedImage target(received_row, h, order, spacing);
                ASSERT_TRUE(receiver.ReceiveImage(target.first_row, w, h, c.received, target.stride, order, nullptr));
                EXPECT_TRUE(target.logical() == expected);
                EXPECT_TRUE(target.padding_untouched());
            }
        }
    }
}

// The streaming copy itself, at every alignment of the destination and
// lengths around its 16- and 64-byte blocks: memcpy's result, and not a
// byte written past the end.
TEST(StreamingCopy, CopiesLikeMemcpyAtEveryAlignment) {
    const auto source = image_test::noise(512, 5);
    for (std::size_t offset = 0; offset < 16; ++offset) {
        for (const std::size_t bytes : {0, 1, 15, 16, 17, 63, 64, 65, 127, 128, 200, 300}) {
            SCOPED_TRACE(testing::Message() << "offset " << offset << ", " << bytes << " bytes");
            alignas(64) std::byte target[512];
            std::memset(target, 0xa5, sizeof target);
            spout::image::streaming_copy(target + offset, source.data() + 3, bytes);
            spout::image::streaming_done();
            EXPECT_EQ(std::memcmp(target + offset, source.data() + 3, bytes), 0);
            for (std::size_t i = 0; i < sizeof target; ++i) {
                if (i < offset || i >= offset + bytes) {
                    ASSERT_EQ(target[i], std::byte{0xa5}) << "byte " << i;
                }
            }
        }
    }
}

// Float frames given as 8-bit: each channel clamped to 0..1 and rounded to
// nearest (NaN as 0), whatever the layout; halves likewise.
TEST_F(SpoutImage, FloatFramesClampAndRoundIntoEightBitLayouts) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const std::vector<float> values = {-1.0f, 0.0f, 1.0f / 255, 0.5f, 0.2f,   1.0f,
                                       2.0f,  nan,  inf,        -inf, 0.999f, 0.0019f};
    const auto expected_channel = [](float v) {
        if (!(v > 0.0f)) return std::byte{0};
        if (v >= 1.0f) return std::byte{255};
        return static_cast<std::byte>(std::nearbyint(v * 255.0f));
    };
    // Three pixels of four channels.
    constexpr unsigned w = 3, h = 1;
    std::vector<std::byte> rgba;
    for (float v : values) rgba.push_back(expected_channel(v));

    ASSERT_TRUE(sender.SendImage(values.data(), w, h, PixelLayout::RGBA32F, w * 16, RowOrder::TopFirst));
    for (const PixelLayout layout : kEightBitReceiveLayouts) {
        SCOPED_TRACE(image_test::layout_name(layout));
        EXPECT_EQ(receive(w, h, layout), image_test::expected_from_rgba8(rgba, layout));
    }

    // Halves of known value: -1, 0, 2^-8, 0.5, 0.25, 1, 2, NaN, inf, -inf,
    // 1 - 2^-11 and the smallest subnormal.
    const std::vector<std::uint16_t> halves = {0xbc00, 0x0000, 0x1c00, 0x3800, 0x3400, 0x3c00,
                                               0x4000, 0x7e00, 0x7c00, 0xfc00, 0x3bff, 0x0001};
    const std::vector<float> as_float = {-1.0f, 0.0f, 0.00390625f, 0.5f, 0.25f,          1.0f,
                                         2.0f,  nan,  inf,         -inf, 0.99951171875f, 5.9604645e-8f};
    std::vector<std::byte> rgba_h;
    for (float v : as_float) rgba_h.push_back(expected_channel(v));
    ASSERT_TRUE(sender.SendImage(halves.data(), w, h, PixelLayout::RGBA16F, w * 8, RowOrder::TopFirst));
    for (const PixelLayout layout : kEightBitReceiveLayouts) {
        SCOPED_TRACE(image_test::layout_name(layout));
        EXPECT_EQ(receive(w, h, layout), image_test::expected_from_rgba8(rgba_h, layout));
    }
}

// A memory sender may change size and format between frames: a receiver
// asking for the old size gets nothing written, learns the new size (from
// info and GetSenderWidth/Height, as for textures), keeps IsUpdated() true,
// and then receives at the new size.
TEST_F(SpoutImage, SizeAndFormatChangeMidStream) {
    const auto first = image_test::noise(8 * 6 * 4, 1);
    ASSERT_TRUE(send_rgba8(8, 6, first));
    EXPECT_EQ(receive(8, 6, PixelLayout::RGBA8), first);
    EXPECT_FALSE(receiver.IsUpdated());

    const auto second = image_test::noise(5 * 3 * 16, 2);
    ASSERT_TRUE(sender.SendImage(second.data(), 5, 3, PixelLayout::RGBA32F, 5 * 16, RowOrder::TopFirst));
    EXPECT_TRUE(receiver.IsUpdated());
    FrameInfo probe;
    ASSERT_TRUE(receiver.GetFrameInfo(probe));
    EXPECT_EQ(probe.width, 5u);
    EXPECT_EQ(probe.height, 3u);
    EXPECT_EQ(probe.gl_internal_format, kGlRgba32f);

    StridedImage old_size(8 * 16, 6, RowOrder::TopFirst, Spacing::packed);
    FrameInfo info;
    EXPECT_FALSE(receiver.ReceiveImage(old_size.first_row, 8, 6, PixelLayout::RGBA32F, old_size.stride,
                                       RowOrder::TopFirst, &info));
    EXPECT_TRUE(old_size.all_filler());
    EXPECT_EQ(info.width, 5u);
    EXPECT_EQ(info.height, 3u);
    EXPECT_EQ(info.frame_number, probe.frame_number);
    EXPECT_EQ(receiver.GetSenderWidth(), 5u);
    EXPECT_EQ(receiver.GetSenderHeight(), 3u);
    EXPECT_TRUE(receiver.IsUpdated());

    EXPECT_EQ(receive(5, 3, PixelLayout::RGBA32F), second);
    EXPECT_FALSE(receiver.IsUpdated());
    EXPECT_STREQ(receiver.GetSenderName(), name.c_str());

    // And back to 8-bit at yet another size, converted on the way.
    const auto third = image_test::noise(4 * 2 * 3, 3);
    ASSERT_TRUE(sender.SendImage(third.data(), 4, 2, PixelLayout::BGR8, 4 * 3, RowOrder::TopFirst));
    EXPECT_EQ(receive(4, 2, PixelLayout::BGR8), third);
}

// The zero-copy view is the slot itself, top row first with a negative
// stride; a committed image arrives as written, an aborted one never shows
// and the previous frame stays the newest.
TEST_F(SpoutImage, BegunImagesArriveOnCommitAndNeverOnAbort) {
    constexpr unsigned w = 6, h = 4;
    const auto write_view = [](const ImageView& view, const std::vector<std::byte>& image, std::size_t row) {
        for (unsigned r = 0; r < view.height; ++r) {
            std::memcpy(static_cast<std::byte*>(view.top_row) + static_cast<std::ptrdiff_t>(r) * view.row_stride,
                        image.data() + r * row, row);
        }
    };
    for (const PixelLayout layout : {PixelLayout::RGBA8, PixelLayout::RGBA16F, PixelLayout::RGBA32F}) {
        SCOPED_TRACE(image_test::layout_name(layout));
        const std::size_t row = w * bytes_per_pixel(layout);
        // The first image of this layout is staged (nothing announced
        // before it is committed), the later ones go straight into a slot.
        std::vector<std::byte> committed;
        for (int frame = 0; frame < 3; ++frame) {
            ImageView view;
            ASSERT_TRUE(sender.BeginImage(w, h, layout, view));
            EXPECT_EQ(view.row_stride, -static_cast<std::ptrdiff_t>(row));
            EXPECT_EQ(view.width, w);
            EXPECT_EQ(view.layout, layout);
            committed = image_test::noise(row * h, 10 * frame + static_cast<unsigned>(layout));
            write_view(view, committed, row);
            ASSERT_TRUE(sender.CommitImage());
            EXPECT_EQ(receive(w, h, layout), committed);
        }
        EXPECT_FALSE(sender.CommitImage());  // nothing begun any more

        FrameInfo before;
        ASSERT_TRUE(receiver.GetFrameInfo(before));
        ImageView view;
        ASSERT_TRUE(sender.BeginImage(w, h, layout, view));
        write_view(view, image_test::noise(row * h, 99), row);
        sender.AbortImage();
        EXPECT_FALSE(sender.CommitImage());
        EXPECT_FALSE(receiver.IsUpdated());
        FrameInfo after;
        ASSERT_TRUE(receiver.GetFrameInfo(after));
        EXPECT_EQ(after.frame_number, before.frame_number);
        EXPECT_EQ(receive(w, h, layout), committed);
    }
}

// A view's token keeps its memory: the buffer a new size starts in, and a
// slot of the shared segment, are still there to read after the sender has
// moved to another size, released the name and been destroyed. (Without
// the tokens this reads freed and unmapped memory: a crash, or a report
// under AddressSanitizer.)
TEST(SpoutImageView, KeptViewsOutliveSizeChangesAndTheSender) {
    const std::string name = "image-kept-views";
    auto sender = std::make_unique<Spout>();
    sender->SetSenderName(name.c_str());
    struct Kept {
        ImageView view;
        std::byte value;
    };
    std::vector<Kept> kept;
    const auto lend = [&](unsigned width, unsigned height, std::byte value) {
        ImageView view;
        ASSERT_TRUE(sender->BeginImage(width, height, PixelLayout::RGBA8, view));
        ASSERT_TRUE(view.keep_alive);
        for (unsigned row = 0; row < height; ++row)
            std::memset(static_cast<std::byte*>(view.top_row) + std::ptrdiff_t{row} * view.row_stride,
                        static_cast<int>(value), std::size_t{width} * 4);
        ASSERT_TRUE(sender->CommitImage());
        kept.push_back({view, value});
    };
    lend(8, 4, std::byte{0x11});    // the first of a size: from the staging buffer
    lend(8, 4, std::byte{0x22});    // then from the segment's slot
    lend(64, 32, std::byte{0x33});  // a larger size: a new buffer and a new segment
    sender->ReleaseSender();
    sender.reset();
    for (const Kept& k : kept) {
        for (unsigned row = 0; row < k.view.height; ++row) {
            const auto* start = static_cast<const std::byte*>(k.view.top_row) + std::ptrdiff_t{row} * k.view.row_stride;
            for (std::size_t i = 0; i < std::size_t{k.view.width} * 4; ++i)
                ASSERT_EQ(start[i], k.value) << "row " << row << " of the view filled with " << int(k.value);
        }
    }
}

// A begun image that would change the sender's size (or is its first) is
// not announced before CommitImage: aborting it leaves receivers with the
// sender as it was; a new Begin or a SendImage drops the begun one.
TEST_F(SpoutImage, AbortedImageOfNewSizeLeavesReceiversUnaware) {
    ImageView view;
    ASSERT_TRUE(sender.BeginImage(4, 4, PixelLayout::RGBA8, view));
    sender.AbortImage();
    FrameInfo info;
    EXPECT_FALSE(receiver.GetFrameInfo(info));
    EXPECT_TRUE(Spout().GetSenderList().empty());

    const auto published = image_test::noise(4 * 4 * 4, 5);
    ASSERT_TRUE(send_rgba8(4, 4, published));
    ASSERT_TRUE(receiver.GetFrameInfo(info));
    const std::uint64_t frame = info.frame_number;

    ASSERT_TRUE(sender.BeginImage(32, 16, PixelLayout::RGBA32F, view));
    std::memset(static_cast<std::byte*>(view.top_row) + 15 * view.row_stride, 0x7f, 32 * 16 * 16);
    sender.AbortImage();
    unsigned int width = 0, height = 0;
    void* handle = nullptr;
    unsigned long format = 0;
    ASSERT_TRUE(receiver.GetSenderInfo(name.c_str(), width, height, handle, format));
    EXPECT_EQ(width, 4u);
    EXPECT_EQ(format, kGlRgba8);
    ASSERT_TRUE(receiver.GetFrameInfo(info));
    EXPECT_EQ(info.frame_number, frame);
    EXPECT_EQ(receive(4, 4, PixelLayout::RGBA8), published);

    // Begin, then something else published: the begun image is gone.
    ASSERT_TRUE(sender.BeginImage(4, 4, PixelLayout::RGBA8, view));
    const auto replacement = image_test::noise(4 * 4 * 4, 6);
    ASSERT_TRUE(send_rgba8(4, 4, replacement));
    EXPECT_FALSE(sender.CommitImage());
    EXPECT_EQ(receive(4, 4, PixelLayout::RGBA8), replacement);
    ASSERT_TRUE(sender.BeginImage(4, 4, PixelLayout::RGBA8, view));
    sender.ReleaseSender();
    EXPECT_FALSE(sender.CommitImage());

    // A new name takes over only when an image under it is committed.
    ASSERT_TRUE(send_rgba8(4, 4, published));
    const std::string renamed = name + "-renamed";
    sender.SetSenderName(renamed.c_str());
    ASSERT_TRUE(sender.BeginImage(4, 4, PixelLayout::RGBA8, view));
    sender.AbortImage();
    EXPECT_EQ(Spout().GetSenderList(), std::vector<std::string>{name});
    ASSERT_TRUE(sender.BeginImage(4, 4, PixelLayout::RGBA8, view));
    std::memset(static_cast<std::byte*>(view.top_row) + 3 * view.row_stride, 0x33, 4 * 4 * 4);
    ASSERT_TRUE(sender.CommitImage());
    EXPECT_EQ(Spout().GetSenderList(), std::vector<std::string>{renamed});
}

// Input no frame can come from publishes nothing and loses nothing that
// was published before.
TEST_F(SpoutImage, RefusedSendsPublishNothing) {
    constexpr unsigned w = 4, h = 3;
    const auto published = image_test::noise(w * h * 4, 3);
    ASSERT_TRUE(send_rgba8(w, h, published));
    FrameInfo before;
    ASSERT_TRUE(receiver.GetFrameInfo(before));

    const std::vector<std::byte> big(std::size_t{16385} * 4);
    struct Case {
        const char* what;
        const void* pixels;
        unsigned width, height;
        PixelLayout layout;
        std::ptrdiff_t stride;
        RowOrder order;
    };
    const Case cases[] = {
        {"null pixels", nullptr, w, h, PixelLayout::RGBA8, w * 4, RowOrder::TopFirst},
        {"zero width", big.data(), 0, h, PixelLayout::RGBA8, w * 4, RowOrder::TopFirst},
        {"zero height", big.data(), w, 0, PixelLayout::RGBA8, w * 4, RowOrder::TopFirst},
        {"too wide", big.data(), 16385, 1, PixelLayout::RGBA8, 16385 * 4, RowOrder::TopFirst},
        {"too tall", big.data(), 1, 16385, PixelLayout::GRAY8, 1, RowOrder::TopFirst},
        {"stride below a row", big.data(), w, h, PixelLayout::RGBA8, w * 4 - 1, RowOrder::TopFirst},
        {"negative stride below a row", big.data(), w, h, PixelLayout::RGB8, -(std::ptrdiff_t{w} * 3 - 1),
         RowOrder::TopFirst},
        {"zero stride", big.data(), w, h, PixelLayout::RGBA8, 0, RowOrder::TopFirst},
        {"overflowing stride", big.data(), w, h, PixelLayout::RGBA8, std::numeric_limits<std::ptrdiff_t>::min(),
         RowOrder::TopFirst},
        {"huge stride", big.data(), w, h, PixelLayout::RGBA8, std::numeric_limits<std::ptrdiff_t>::max() / 2,
         RowOrder::TopFirst},
        {"unknown layout", big.data(), w, h, static_cast<PixelLayout>(0), w * 4, RowOrder::TopFirst},
        {"unknown layout", big.data(), w, h, static_cast<PixelLayout>(10), w * 4, RowOrder::TopFirst},
        {"unknown row order", big.data(), w, h, PixelLayout::RGBA8, w * 4, static_cast<RowOrder>(2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(sender.SendImage(c.pixels, c.width, c.height, c.layout, c.stride, c.order));
        ImageView view;
        if (c.pixels && c.layout == PixelLayout::RGBA8 && c.stride == w * 4 && c.order == RowOrder::TopFirst) {
            EXPECT_FALSE(sender.BeginImage(c.width, c.height, c.layout, view));
        }
    }
    ImageView view;
    for (const PixelLayout layout :
         {PixelLayout::BGRA8, PixelLayout::RGB8, PixelLayout::GRAY8, static_cast<PixelLayout>(42)}) {
        EXPECT_FALSE(sender.BeginImage(w, h, layout, view)) << "layout " << static_cast<int>(layout);
    }

    // Names: empty, too long, another live sender's.
    Spout other;
    other.SetSenderName("image-someone-else");
    ASSERT_TRUE(other.SendImage(published.data(), w, h, PixelLayout::RGBA8, w * 4, RowOrder::TopFirst));
    for (const std::string& bad : {std::string(), std::string(256, 'n'), std::string("image-someone-else")}) {
        SCOPED_TRACE("name of " + std::to_string(bad.size()) + " bytes");
        Spout named;
        named.SetSenderName(bad.c_str());
        EXPECT_FALSE(named.SendImage(published.data(), w, h, PixelLayout::RGBA8, w * 4, RowOrder::TopFirst));
        EXPECT_FALSE(named.BeginImage(w, h, PixelLayout::RGBA8, view));
    }
    // The name taken after BeginImage: CommitImage refuses it.
    Spout late;
    late.SetSenderName("image-late");
    ASSERT_TRUE(late.BeginImage(w, h, PixelLayout::RGBA8, view));
    Spout first;
    first.SetSenderName("image-late");
    ASSERT_TRUE(first.SendImage(published.data(), w, h, PixelLayout::RGBA8, w * 4, RowOrder::TopFirst));
    EXPECT_FALSE(late.CommitImage());

    FrameInfo after;
    ASSERT_TRUE(receiver.GetFrameInfo(after));
    EXPECT_EQ(after.frame_number, before.frame_number);
    EXPECT_EQ(after.width, w);
    EXPECT_EQ(receive(w, h, PixelLayout::RGBA8), published);
    // Nor did the refused namesakes touch the senders whose names they tried.
    for (const char* taken : {"image-someone-else", "image-late"}) {
        Spout watcher;
        watcher.SetReceiverName(taken);
        FrameInfo info;
        ASSERT_TRUE(watcher.GetFrameInfo(info)) << taken;
        EXPECT_EQ(info.frame_number, 1u) << taken;
        std::vector<std::byte> image(w * h * 4);
        ASSERT_TRUE(watcher.ReceiveImage(image.data(), w, h, PixelLayout::RGBA8, w * 4, RowOrder::TopFirst, nullptr));
        EXPECT_EQ(image, published) << taken;
    }
}

// A receive that cannot deliver writes nothing into the caller's memory.
TEST_F(SpoutImage, RefusedReceivesWriteNothing) {
    constexpr unsigned w = 4, h = 3;
    StridedImage target(w * 16, h, RowOrder::TopFirst, Spacing::packed);
    FrameInfo info;
    // Nothing published yet.
    EXPECT_FALSE(receiver.ReceiveImage(target.first_row, w, h, PixelLayout::RGBA8, w * 4, RowOrder::TopFirst, &info));
    EXPECT_FALSE(receiver.GetFrameInfo(info));
    EXPECT_EQ(receiver.GetSenderName(), nullptr);

    ASSERT_TRUE(send_rgba8(w, h, image_test::noise(w * h * 4, 1)));
    struct Case {
        const char* what;
        void* pixels;
        unsigned width, height;
        PixelLayout layout;
        std::ptrdiff_t stride;
        RowOrder order;
    };
    const Case cases[] = {
        {"null pixels", nullptr, w, h, PixelLayout::RGBA8, w * 4, RowOrder::TopFirst},
        {"stride below a row", target.first_row, w, h, PixelLayout::RGB8, w * 3 - 1, RowOrder::TopFirst},
        {"overflowing stride", target.first_row, w, h, PixelLayout::RGBA8, std::numeric_limits<std::ptrdiff_t>::min(),
         RowOrder::TopFirst},
        {"unknown layout", target.first_row, w, h, static_cast<PixelLayout>(77), w * 16, RowOrder::TopFirst},
        {"unknown row order", target.first_row, w, h, PixelLayout::RGBA8, w * 4, static_cast<RowOrder>(5)},
        {"grey is not offered", target.first_row, w, h, PixelLayout::GRAY8, w, RowOrder::TopFirst},
        {"floats from an 8-bit frame", target.first_row, w, h, PixelLayout::RGBA32F, w * 16, RowOrder::TopFirst},
        {"halves from an 8-bit frame", target.first_row, w, h, PixelLayout::RGBA16F, w * 8, RowOrder::TopFirst},
        {"other width", target.first_row, w - 1, h, PixelLayout::RGBA8, w * 4, RowOrder::TopFirst},
        {"other height", target.first_row, w, h - 1, PixelLayout::RGBA8, w * 4, RowOrder::TopFirst},
        {"zero size", target.first_row, 0, 0, PixelLayout::RGBA8, w * 4, RowOrder::TopFirst},
        {"oversized", target.first_row, 16385, 1, PixelLayout::RGBA8, 16385 * 4, RowOrder::TopFirst},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(receiver.ReceiveImage(c.pixels, c.width, c.height, c.layout, c.stride, c.order, nullptr));
        EXPECT_TRUE(target.all_filler());
        EXPECT_TRUE(receiver.IsUpdated());
    }
}

// A sender publishing as fast as it can, each frame one uniform value: a
// successful receive never holds two frames' pixels, in either row order
// or a converting layout. (Catches a copy delivered without its check.)
TEST_F(SpoutImage, ConcurrentReceivesNeverDeliverATornFrame) {
    // The small frame is copied with plain stores, the large one (beyond
    // the streaming threshold) with streaming stores on both sides.
    const unsigned large_height = static_cast<unsigned>(spout::image::streaming_threshold() / (1024 * 4) + 1);
    const struct {
        unsigned w, h;
        int receives;
    } cases[] = {{512, 512, 300}, {1024, large_height, 60}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        const unsigned w = c.w, h = c.h;
        std::atomic<bool> stop{false};
        std::thread publisher([&] {
            std::vector<std::byte> frame(std::size_t{w} * h * 4);
            for (unsigned value = 1; !stop.load(); ++value) {
                std::memset(frame.data(), static_cast<int>(value & 0xff), frame.size());
                ASSERT_TRUE(send_rgba8(w, h, frame));
            }
        });
        FrameInfo info;
        while (!receiver.GetFrameInfo(info) || info.width != w || info.height != h) std::this_thread::yield();
        std::vector<std::byte> image(std::size_t{w} * h * 4);
        int delivered = 0;
        for (int i = 0; i < c.receives; ++i) {
            const PixelLayout layout = i % 2 ? PixelLayout::BGRX8 : PixelLayout::RGBA8;
            const RowOrder order = i % 3 ? RowOrder::TopFirst : RowOrder::BottomFirst;
            if (!receiver.ReceiveImage(image.data(), w, h, layout, w * 4, order, nullptr)) continue;
            ++delivered;
            const std::byte first = image[0];
            bool uniform = true;
            for (std::size_t p = 0; p < image.size(); p += 4) {
                uniform = uniform && image[p] == first && image[p + 1] == first && image[p + 2] == first;
            }
            ASSERT_TRUE(uniform) << "receive " << i << " delivered a torn frame";
        }
        stop = true;
        publisher.join();
        EXPECT_GT(delivered, 0);
    }
}

// The C interface forwards to the same calls, handle first; NULL handles
// and views fail cleanly.
TEST_F(SpoutImage, CInterfaceSendsBeginsAndReceives) {
    spout_handle* c_sender = spout_create();
    spout_handle* c_receiver = spout_create();
    ASSERT_NE(c_sender, nullptr);
    const std::string c_name = name + "-c";
    spout_set_sender_name(c_sender, c_name.c_str());
    spout_set_receiver_name(c_receiver, c_name.c_str());

    constexpr uint32_t w = 5, h = 3;
    const auto bgr = image_test::noise(w * h * 3, 4);
    ASSERT_TRUE(spout_send_image(c_sender, bgr.data(), w, h, SPOUT_PIXELS_BGR8, w * 3, SPOUT_ROWS_TOP_FIRST));
    spout_frame_info info{};
    ASSERT_TRUE(spout_get_frame_info(c_receiver, &info));
    EXPECT_EQ(info.width, w);
    EXPECT_EQ(info.gl_internal_format, kGlRgba8);
    EXPECT_TRUE(spout_is_updated(c_receiver));

    std::vector<std::byte> out(w * h * 3);
    spout_frame_info received{};
    ASSERT_TRUE(
        spout_receive_image(c_receiver, out.data(), w, h, SPOUT_PIXELS_BGR8, w * 3, SPOUT_ROWS_TOP_FIRST, &received));
    EXPECT_EQ(out, bgr);
    EXPECT_EQ(received.frame_number, info.frame_number);
    EXPECT_FALSE(spout_is_updated(c_receiver));

    // The wrong size: false, the frame described, nothing written.
    std::vector<std::byte> small(4 * 4, std::byte{1});
    spout_frame_info described{};
    EXPECT_FALSE(
        spout_receive_image(c_receiver, small.data(), 1, 1, SPOUT_PIXELS_RGBA8, 4, SPOUT_ROWS_TOP_FIRST, &described));
    EXPECT_EQ(described.width, w);
    EXPECT_EQ(small, std::vector<std::byte>(4 * 4, std::byte{1}));

    spout_image_view view{};
    ASSERT_TRUE(spout_begin_image(c_sender, w, h, SPOUT_PIXELS_RGBA32F, &view));
    EXPECT_EQ(view.row_stride, -static_cast<ptrdiff_t>(w * 16));
    EXPECT_EQ(view.layout, SPOUT_PIXELS_RGBA32F);
    const auto floats = image_test::noise(w * h * 16, 8);
    for (uint32_t r = 0; r < h; ++r) {
        std::memcpy(static_cast<std::byte*>(view.top_row) + r * view.row_stride, floats.data() + r * w * 16, w * 16);
    }
    ASSERT_TRUE(spout_commit_image(c_sender));
    EXPECT_FALSE(spout_commit_image(c_sender));
    ASSERT_TRUE(spout_begin_image(c_sender, w, h, SPOUT_PIXELS_RGBA32F, &view));
    spout_abort_image(c_sender);
    std::vector<std::byte> float_out(w * h * 16);
    ASSERT_TRUE(spout_receive_image(c_receiver, float_out.data() + (h - 1) * w * 16, w, h, SPOUT_PIXELS_RGBA32F,
                                    -static_cast<ptrdiff_t>(w * 16), SPOUT_ROWS_BOTTOM_FIRST, nullptr));
    EXPECT_EQ(float_out, floats);  // bottom-first rows walked upward: top first in memory

    EXPECT_FALSE(spout_send_image(nullptr, bgr.data(), w, h, SPOUT_PIXELS_BGR8, w * 3, SPOUT_ROWS_TOP_FIRST));
    EXPECT_FALSE(spout_begin_image(c_sender, w, h, SPOUT_PIXELS_RGBA8, nullptr));
    EXPECT_FALSE(spout_begin_image(nullptr, w, h, SPOUT_PIXELS_RGBA8, &view));
    EXPECT_FALSE(spout_commit_image(nullptr));
    spout_abort_image(nullptr);
    EXPECT_FALSE(spout_get_frame_info(c_receiver, nullptr));
    EXPECT_FALSE(spout_get_frame_info(nullptr, &info));
    EXPECT_FALSE(
        spout_receive_image(nullptr, out.data(), w, h, SPOUT_PIXELS_RGB8, w * 3, SPOUT_ROWS_TOP_FIRST, nullptr));
    spout_destroy(c_receiver);
    spout_destroy(c_sender);
}

// A C program may pass any int where the header says spout_pixel_layout or
// spout_row_order (made in C, in c_enum_calls.c): each call refuses a value
// outside its enum as an invalid argument, publishes and writes nothing. The
// sanitizer build (undefined behaviour, no recovery) checks that no such
// value is ever loaded as the enum.
TEST_F(SpoutImage, CInterfaceRefusesEnumValuesOutsideItsEnums) {
    spout_handle* c_sender = spout_create();
    spout_handle* c_receiver = spout_create();
    ASSERT_NE(c_sender, nullptr);
    ASSERT_NE(c_receiver, nullptr);
    const std::string c_name = name + "-enums";
    spout_set_sender_name(c_sender, c_name.c_str());
    spout_set_receiver_name(c_receiver, c_name.c_str());
    constexpr uint32_t w = 4, h = 2;
    const auto rgba = image_test::noise(w * h * 4, 5);
    struct Case {
        int layout;
        int order;
    };
    const Case refused[] = {{99, SPOUT_ROWS_TOP_FIRST}, {0, SPOUT_ROWS_TOP_FIRST},       {10, SPOUT_ROWS_TOP_FIRST},
                            {-1, SPOUT_ROWS_TOP_FIRST}, {INT_MAX, SPOUT_ROWS_TOP_FIRST}, {SPOUT_PIXELS_RGBA8, 2},
                            {SPOUT_PIXELS_RGBA8, -1},   {SPOUT_PIXELS_RGBA8, 99}};
    for (const Case& c : refused) {
        SCOPED_TRACE("layout " + std::to_string(c.layout) + ", order " + std::to_string(c.order));
        EXPECT_FALSE(c_send_image_as(c_sender, rgba.data(), w, h, c.layout, w * 4, c.order));
        EXPECT_EQ(spout_last_status(c_sender), SPOUT_STATUS_INVALID_ARGUMENT);
        EXPECT_FALSE(c_send_image_synced_as(c_sender, rgba.data(), w, h, c.layout, w * 4, c.order));
        EXPECT_EQ(spout_last_status(c_sender), SPOUT_STATUS_INVALID_ARGUMENT);
        if (c.order == SPOUT_ROWS_TOP_FIRST) {
            EXPECT_FALSE(c_begin_image_as(c_sender, w, h, c.layout));
            EXPECT_EQ(spout_last_status(c_sender), SPOUT_STATUS_INVALID_ARGUMENT);
        }
    }
    spout_frame_info info{};
    EXPECT_FALSE(spout_get_frame_info(c_receiver, &info)) << "a refused call published a frame";

    ASSERT_TRUE(c_send_image_as(c_sender, rgba.data(), w, h, SPOUT_PIXELS_RGBA8, w * 4, SPOUT_ROWS_TOP_FIRST));
    for (const Case& c : refused) {
        SCOPED_TRACE("receive: layout " + std::to_string(c.layout) + ", order " + std::to_string(c.order));
        std::vector<std::byte> out(w * h * 16, std::byte{7});
        EXPECT_FALSE(c_receive_image_as(c_receiver, out.data(), w, h, c.layout, w * 4, c.order));
        EXPECT_EQ(spout_last_status(c_receiver), SPOUT_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(out, std::vector<std::byte>(w * h * 16, std::byte{7}));
    }
    for (const int status : {-1, 99, INT_MAX}) EXPECT_STREQ(c_status_text_as(status), "unknown status");
    spout_destroy(c_receiver);
    spout_destroy(c_sender);
}

}  // namespace
