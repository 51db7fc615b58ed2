/*
 * Drives vemo::SenderWrapper against the recording Spout double and the scripted clock, and
 * compares the exact call log after each step. The steps covered are construction and its
 * refusals, the arguments and timing of send_texture, how the rate follows end-of-send readings,
 * failed sends, and release. Each send reads the clock once before and once after the library
 * call. Two queued readings therefore give one send's duration, and the second of them is that
 * send's end.
 */
#include <climits>
#include <memory>
#include <stdexcept>
#include <string>

#include "vemo/saturating_count.h"
#include "vemo/sender_wrapper.h"
#include "wrapper_test_fixture.h"

using vemo::SenderWrapper;

namespace {

// Clock readings are queued in nanoseconds, and this is one millisecond in those units.
constexpr std::int64_t kMs = 1'000'000;

// The fixture resets the Spout double, the call log and the clock before each test, so the first
// object in a test is #1.
class SenderWrapperTest : public WrapperTest {};

TEST_F(SenderWrapperTest, ConstructionNamesTheLibraryObjectAndNothingElse) {
    SenderWrapper sender("Out", 1920, 1080);
    // Construction makes one library object and hands it the name, and no other call reaches the
    // double.
    EXPECT_EQ(take_calls(), (Calls{"#1 Spout()", "#1 SetSenderName(\"Out\")"}));
    EXPECT_EQ(sender.get_name(), "Out");
    EXPECT_EQ(sender.get_width(), 1920);
    EXPECT_EQ(sender.get_height(), 1080);
    // Before any send, the rate and the last send time both read zero.
    EXPECT_EQ(sender.get_fps(), 0.0);
    EXPECT_EQ(sender.get_last_send_time_ms(), 0.0);
}

TEST_F(SenderWrapperTest, RefusedConstructionMakesNoLibraryObject) {
    struct Case {
        std::string name;
        int width;
        int height;
        std::string message;
    };
    // Each row is tried on its own. The constructor must throw before a Spout object exists, so
    // the log stays empty.
    const Case cases[] = {
        {"", 1920, 1080, "Sender name cannot be empty"},
        {"", 0, -1, "Sender name cannot be empty"},  // the name is tested first
        {"Out", 0, 1080, "Invalid dimensions: 0x1080"},
        {"Out", -5, 10, "Invalid dimensions: -5x10"},
        {"Out", 1920, -1, "Invalid dimensions: 1920x-1"},
        {"Out", INT_MIN, INT_MIN, "Invalid dimensions: -2147483648x-2147483648"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // A temporary is enough here, because the exception comes from the constructor itself.
        EXPECT_EQ(message_of<std::runtime_error>([&] { SenderWrapper(c.name, c.width, c.height); }), c.message);
        EXPECT_EQ(take_calls(), Calls{});
    }
}

TEST_F(SenderWrapperTest, NameIsHandedOverUpToAnEmbeddedNulButKeptWhole) {
    // The name is eight bytes with a NUL after "Out". The library gets the C string, which ends at
    // that NUL, while get_name returns the whole std::string.
    const std::string name("Out\0side", 8);
    SenderWrapper sender(name, 1, 1);
    EXPECT_EQ(take_calls(), (Calls{"#1 Spout()", "#1 SetSenderName(\"Out\")"}));
    EXPECT_EQ(sender.get_name(), name);

    SenderWrapper blanks("   ", 1, 1);  // only the empty name is refused
    // The second wrapper is object #2 because numbering restarts only between tests.
    EXPECT_EQ(take_calls(), (Calls{"#2 Spout()", "#2 SetSenderName(\"   \")"}));
}

TEST_F(SenderWrapperTest, SendPassesTheFixedArgumentsAndTimesTheLibraryCallAlone) {
    SenderWrapper sender("Out", 1920, 1080);
    take_calls();
    // The first reading is taken before SendTexture and the second after it, so 12.5 ms minus 10
    // ms gives the 2.5 ms checked below.
    test_support::queue_clock_readings_ns({10 * kMs, 12 * kMs + kMs / 2});

    EXPECT_TRUE(sender.send_texture(4294967295u));
    // Width and height come from construction, while the target, invert flag and framebuffer are
    // fixed. The largest unsigned 32-bit id passes through unchanged.
    EXPECT_EQ(take_calls(), (Calls{"clock", "#1 SendTexture(4294967295, 3553, 1920, 1080, false, 0)", "clock"}));
    EXPECT_DOUBLE_EQ(sender.get_last_send_time_ms(), 2.5);
    EXPECT_EQ(sender.get_fps(), 0.0);  // the first send only records its end
}

TEST_F(SenderWrapperTest, TextureIdZeroIsRefusedBeforeClockOrLibrary) {
    SenderWrapper sender("Out", 64, 64);
    // Two sends end at 1 ms and 251 ms. Each takes 1 ms, and the 250 ms between their ends gives 4
    // per second.
    test_support::queue_clock_readings_ns({0, 1 * kMs, 250 * kMs, 251 * kMs});
    sender.send_texture(1);
    sender.send_texture(1);
    take_calls();

    EXPECT_EQ(message_of<std::invalid_argument>([&] { sender.send_texture(0); }), "Invalid texture ID: 0");
    EXPECT_EQ(take_calls(), Calls{});
    EXPECT_DOUBLE_EQ(sender.get_last_send_time_ms(), 1.0);
    EXPECT_DOUBLE_EQ(sender.get_fps(), 4.0);

    // Neither the count nor the time point moved: the next interval still
    // runs from the end of the second send.
    test_support::queue_clock_readings_ns({400 * kMs, 501 * kMs});
    // This send ends at 501 ms, 250 ms after 251 ms, so the rate is again 4.
    sender.send_texture(1);
    EXPECT_DOUBLE_EQ(sender.get_fps(), 4.0);
}

TEST_F(SenderWrapperTest, RateIsTheReciprocalOfTheLatestIntervalBetweenEndReadings) {
    SenderWrapper sender("Out", 8, 8);
    test_support::queue_clock_readings_ns({
        900 * kMs, 1000 * kMs,   // first send ends at 1.000 s
        1200 * kMs, 1250 * kMs,  // second ends at 1.250 s: 4 per second
        1250 * kMs, 1250 * kMs,  // third ends at the same reading: rate kept
        1300 * kMs, 1750 * kMs,  // fourth ends 0.5 s after the third: 2 per second
    });
    sender.send_texture(3);
    EXPECT_EQ(sender.get_fps(), 0.0);
    sender.send_texture(3);
    EXPECT_DOUBLE_EQ(sender.get_fps(), 4.0);
    sender.send_texture(3);
    EXPECT_DOUBLE_EQ(sender.get_fps(), 4.0);
    // The third send starts and ends at the same reading, so its duration is 0.
    EXPECT_EQ(sender.get_last_send_time_ms(), 0.0);
    sender.send_texture(3);
    EXPECT_DOUBLE_EQ(sender.get_fps(), 2.0);
    // The fourth send took 1750 minus 1300 ms, which is 450 ms.
    EXPECT_DOUBLE_EQ(sender.get_last_send_time_ms(), 450.0);
}

TEST_F(SenderWrapperTest, FailedSendStillUpdatesEveryFigure) {
    SenderWrapper sender("Out", 8, 8);
    // From here on, the double's SendTexture returns false until the script is reset.
    script().send_result = false;
    test_support::queue_clock_readings_ns({0, 100 * kMs, 400 * kMs, 600 * kMs});

    EXPECT_EQ(message_of<std::runtime_error>([&] { sender.send_texture(9); }), "SendTexture failed");
    // The duration is stored before the exception: 100 ms, from the readings at 0 and 100 ms.
    EXPECT_DOUBLE_EQ(sender.get_last_send_time_ms(), 100.0);
    EXPECT_EQ(sender.get_fps(), 0.0);

    // The failed send counted and left its time point: a second failure
    // yields a rate over the interval since the first one's end.
    EXPECT_EQ(message_of<std::runtime_error>([&] { sender.send_texture(9); }), "SendTexture failed");
    EXPECT_DOUBLE_EQ(sender.get_last_send_time_ms(), 200.0);
    // The second failure ran from 400 to 600 ms, a duration of 200 ms. Its end came 500 ms after
    // the first end, giving 2 per second.
    EXPECT_DOUBLE_EQ(sender.get_fps(), 2.0);

    script().send_result = true;
    // With nothing queued, the clock moves on by 1 ms per reading from 600 ms.
    EXPECT_TRUE(sender.send_texture(9));  // still active after failures
}

TEST_F(SenderWrapperTest, ReleaseHappensOnceAndNothingReachesTheLibraryAfterIt) {
    auto sender = std::make_unique<SenderWrapper>("Out", 32, 16);
    test_support::queue_clock_readings_ns({0, 3 * kMs});
    sender->send_texture(5);
    take_calls();

    // Release calls ReleaseSender first and then destroys the library object.
    sender->release();
    EXPECT_EQ(take_calls(), (Calls{"#1 ReleaseSender()", "#1 ~Spout()"}));
    sender->release();
    EXPECT_EQ(take_calls(), Calls{});

    // A released sender refuses before it reads the clock.
    EXPECT_EQ(message_of<std::runtime_error>([&] { sender->send_texture(5); }), "Sender has been released");
    EXPECT_EQ(take_calls(), Calls{});  // not even a clock reading

    EXPECT_EQ(sender->get_name(), "Out");
    EXPECT_EQ(sender->get_width(), 32);
    EXPECT_EQ(sender->get_height(), 16);
    // The figures of the last send before release are kept: 3 ms.
    EXPECT_DOUBLE_EQ(sender->get_last_send_time_ms(), 3.0);

    // Destroying a released wrapper sends nothing more to the library.
    sender.reset();
    EXPECT_EQ(take_calls(), Calls{});
}

TEST_F(SenderWrapperTest, DestroyingAnActiveSenderReleasesItThenDeletesTheObject) {
    {
        SenderWrapper sender("Out", 8, 8);
        take_calls();
    }
    // Leaving the scope is enough to release the sender and delete its library object.
    EXPECT_EQ(take_calls(), (Calls{"#1 ReleaseSender()", "#1 ~Spout()"}));
}

// Checks saturating_increment at zero, one below INT_MAX, and INT_MAX itself.
TEST(SaturatingCount, StopsAtTheLargestIntInsteadOfOverflowing) {
    EXPECT_EQ(vemo::saturating_increment(0), 1);
    EXPECT_EQ(vemo::saturating_increment(INT_MAX - 1), INT_MAX);
    EXPECT_EQ(vemo::saturating_increment(INT_MAX), INT_MAX);
}

}  // namespace
