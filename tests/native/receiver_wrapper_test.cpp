/*
 * Tests ReceiverWrapper against a scripted Spout double: each test sets fields of script() for
 * what the library will answer, drives the wrapper, then compares take_calls() with the exact
 * ordered list of library calls and clock readings it expects. Afterwards it checks what the
 * wrapper stored: sender name, width and height, whether it counts as connected, and the last
 * receive time. The clock readings are queued in nanoseconds and must be queued before a receive,
 * because each receive reads the clock twice. take_calls() also empties the log, so tests call it
 * once to drop the setup's calls and then again to check only what follows.
 */
#include <algorithm>
#include <climits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

#include "vemo/receiver_wrapper.h"
#include "wrapper_test_fixture.h"

using vemo::ReceiverWrapper;

namespace {

// One millisecond in nanoseconds, so queued readings read as milliseconds: 10 * kMs and 14 * kMs +
// kMs / 4 give a receive time of 4.25 ms.
constexpr std::int64_t kMs = 1'000'000;

// Adds one helper that hands out a receiver already past its first receive, so later tests can
// check what a call leaves unchanged.
class ReceiverWrapperTest : public WrapperTest {
protected:
    // A receiver of "Out" that has received one 640x480 frame.
    std::unique_ptr<ReceiverWrapper> connected_receiver() {
        auto receiver = std::make_unique<ReceiverWrapper>("Out");
        script().sender_width = 640;
        script().sender_height = 480;
        script().sender_name = "Out";
        // Readings of 0 and 7 ms leave a receive time of 7.0, which the tests using this helper
        // expect to survive refused arguments and sender switches.
        test_support::queue_clock_readings_ns({0, 7 * kMs});
        receiver->receive_texture(1);
        // Drops the setup's calls so the caller's take_calls() holds only its own.
        take_calls();
        return receiver;
    }
};

TEST_F(ReceiverWrapperTest, ConstructionWithANameAsksForThatSenderOnly) {
    // A different active sender and a known size show that a given name is used as it stands:
    // GetActiveSender is never called, and the size comes from GetSenderInfo for "Out".
    script().sender_info = std::pair{1280u, 720u};
    script().active_sender = "Other";
    ReceiverWrapper receiver("Out");
    EXPECT_EQ(take_calls(),
              (Calls{"#1 Spout()", "#1 SetReceiverName(\"Out\")", "#1 GetSenderInfo(\"Out\", 0, 0, null, 0)"}));
    EXPECT_EQ(receiver.get_active_sender(), "Out");
    EXPECT_EQ(std::pair(receiver.get_width(), receiver.get_height()), std::pair(1280, 720));
    EXPECT_FALSE(receiver.is_initialized());
    EXPECT_EQ(receiver.get_last_receive_time_ms(), 0.0);
}

TEST_F(ReceiverWrapperTest, ConstructionWithoutANameLooksForTheActiveSender) {
    struct Case {
        const char* label;
        // std::nullopt means the library reports no active sender.
        std::optional<std::string> active;
        // std::nullopt means GetSenderInfo finds no sender, so the size stays 0 x 0.
        std::optional<std::pair<unsigned int, unsigned int>> info;
        Calls calls;
        std::string name;
        int width;
        int height;
    };
    const Case cases[] = {
        {"no active sender",
         std::nullopt,
         std::pair{5u, 5u},
         {"#1 Spout()", "#1 GetActiveSender(zeroed buffer)"},
         "",
         0,
         0},
        {"active sender with a size",
         "Cam",
         std::pair{800u, 600u},
         {"#1 Spout()", "#1 GetActiveSender(zeroed buffer)", "#1 GetSenderInfo(\"Cam\", 0, 0, null, 0)"},
         "Cam",
         800,
         600},
        {"active sender gone before its size was asked",
         "Cam",
         std::nullopt,
         {"#1 Spout()", "#1 GetActiveSender(zeroed buffer)", "#1 GetSenderInfo(\"Cam\", 0, 0, null, 0)"},
         "Cam",
         0,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case expects its calls to start again at "#1 Spout()", so the double is reset
        // between cases.
        test_support::reset_spout_double();
        script().active_sender = c.active;
        script().sender_info = c.info;
        ReceiverWrapper receiver("");
        // Found or not, the library's receiver is never told the name.
        EXPECT_EQ(take_calls(), c.calls);
        EXPECT_EQ(receiver.get_active_sender(), c.name);
        EXPECT_EQ(std::pair(receiver.get_width(), receiver.get_height()), std::pair(c.width, c.height));
        EXPECT_FALSE(receiver.is_initialized());
    }
}

TEST_F(ReceiverWrapperTest, SuccessfulReceiveStoresSizeAndNameAndConnects) {
    ReceiverWrapper receiver("Out");
    take_calls();
    script().sender_width = 1920;
    script().sender_height = 1080;
    script().sender_name = "Out (renamed)";
    // Readings of 10 ms and 14.25 ms give a receive time of 4.25 ms.
    test_support::queue_clock_readings_ns({10 * kMs, 14 * kMs + kMs / 4});

    // The largest unsigned texture id is accepted and passed to ReceiveTexture unchanged.
    EXPECT_EQ(receiver.receive_texture(4294967295u), std::tuple(1920, 1080));
    // The two clock readings bracket ReceiveTexture and both size queries; the name is fetched
    // only after the second reading.
    EXPECT_EQ(take_calls(), (Calls{"clock", "#1 ReceiveTexture(4294967295, 3553, false, 0)", "#1 GetSenderWidth()",
                                   "#1 GetSenderHeight()", "clock", "#1 GetSenderName()", "#1 GetSenderName()"}));
    EXPECT_EQ(receiver.get_width(), 1920);
    EXPECT_EQ(receiver.get_height(), 1080);
    EXPECT_EQ(receiver.get_active_sender(), "Out (renamed)");
    EXPECT_TRUE(receiver.is_initialized());
    EXPECT_DOUBLE_EQ(receiver.get_last_receive_time_ms(), 4.25);
}

TEST_F(ReceiverWrapperTest, ReceiveWithoutALibraryNameKeepsTheNameAndSizesKeepTheirBits) {
    ReceiverWrapper receiver("Out");
    take_calls();
    // Sizes above INT_MAX come back with their bits reinterpreted as int: 0x80000000 gives INT_MIN
    // and 0xFFFFFFFF gives -1.
    script().sender_width = 0x80000000u;
    script().sender_height = 0xFFFFFFFFu;
    EXPECT_EQ(receiver.receive_texture(2), std::tuple(INT_MIN, -1));
    const Calls calls = take_calls();
    // With no sender_name scripted, the name is asked once, and "Out" stays.
    EXPECT_EQ(calls.back(), "#1 GetSenderName()");
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "#1 GetSenderName()"), 1);
    EXPECT_EQ(receiver.get_active_sender(), "Out");
    EXPECT_TRUE(receiver.is_initialized());
}

TEST_F(ReceiverWrapperTest, FailedReceiveIsTimedButChangesNothingElse) {
    auto receiver = connected_receiver();
    script().receive_result = false;
    // The sizes and name differ from the stored ones, to show that a failed receive stores none of
    // them.
    script().sender_width = 1;
    script().sender_height = 1;
    script().sender_name = "Elsewhere";
    // Readings of 20 ms and 23 ms give the 3.0 checked below.
    test_support::queue_clock_readings_ns({20 * kMs, 23 * kMs});

    EXPECT_EQ(message_of<std::runtime_error>([&] { receiver->receive_texture(1); }), "ReceiveTexture failed");
    // The sizes are asked whatever the result, inside the timed interval;
    // the name is not asked.
    EXPECT_EQ(take_calls(), (Calls{"clock", "#1 ReceiveTexture(1, 3553, false, 0)", "#1 GetSenderWidth()",
                                   "#1 GetSenderHeight()", "clock"}));
    EXPECT_DOUBLE_EQ(receiver->get_last_receive_time_ms(), 3.0);
    EXPECT_EQ(std::pair(receiver->get_width(), receiver->get_height()), std::pair(640, 480));
    EXPECT_EQ(receiver->get_active_sender(), "Out");
    EXPECT_TRUE(receiver->is_initialized());
}

TEST_F(ReceiverWrapperTest, RefusedArgumentsReachNeitherClockNorLibrary) {
    auto receiver = connected_receiver();
    // Both checks throw before any clock reading or library call, so the log stays empty and the
    // 7.0 receive time from the helper survives.
    EXPECT_EQ(message_of<std::invalid_argument>([&] { receiver->receive_texture(0); }), "Invalid texture ID: 0");
    EXPECT_EQ(message_of<std::invalid_argument>([&] { receiver->select_sender(""); }), "Sender name cannot be empty");
    EXPECT_EQ(take_calls(), Calls{});
    EXPECT_DOUBLE_EQ(receiver->get_last_receive_time_ms(), 7.0);
    EXPECT_EQ(std::pair(receiver->get_width(), receiver->get_height()), std::pair(640, 480));
    EXPECT_EQ(receiver->get_active_sender(), "Out");
    EXPECT_TRUE(receiver->is_initialized());
}

TEST_F(ReceiverWrapperTest, SelectSenderReconnectsWithoutAskingTheNewSender) {
    auto receiver = connected_receiver();
    // If select_sender asked the library, the size would become 99 x 99; it drops to 0 x 0
    // instead.
    script().sender_info = std::pair{99u, 99u};
    receiver->select_sender("Next");
    EXPECT_EQ(take_calls(), (Calls{"#1 ReleaseReceiver()", "#1 SetReceiverName(\"Next\")"}));
    EXPECT_FALSE(receiver->is_initialized());
    EXPECT_EQ(std::pair(receiver->get_width(), receiver->get_height()), std::pair(0, 0));
    EXPECT_EQ(receiver->get_active_sender(), "Next");
    EXPECT_DOUBLE_EQ(receiver->get_last_receive_time_ms(), 7.0);
}

// Walks the connected flag through each transition: only a successful receive sets it, and only
// select_sender clears it.
TEST_F(ReceiverWrapperTest, ConnectionStateFollowsReceivesAndSwitches) {
    ReceiverWrapper receiver("Out");
    script().sender_width = 4;
    script().sender_height = 4;

    script().receive_result = false;
    EXPECT_THROW(receiver.receive_texture(1), std::runtime_error);
    EXPECT_FALSE(receiver.is_initialized());  // not connected stays not connected

    script().receive_result = true;
    receiver.receive_texture(1);
    EXPECT_TRUE(receiver.is_initialized());

    script().receive_result = false;
    EXPECT_THROW(receiver.receive_texture(1), std::runtime_error);
    EXPECT_TRUE(receiver.is_initialized());  // a failure does not disconnect

    receiver.query_sender_info();
    EXPECT_TRUE(receiver.is_initialized());  // nor does a query

    receiver.select_sender("Out");
    EXPECT_FALSE(receiver.is_initialized());

    script().receive_result = true;
    receiver.receive_texture(1);
    EXPECT_TRUE(receiver.is_initialized());
}

TEST_F(ReceiverWrapperTest, QueryWithAKnownNameNeverAsksForTheActiveSender) {
    auto receiver = connected_receiver();
    // The active sender is scripted to differ, yet neither query below asks for it.
    script().active_sender = "Other";

    // A sender not found makes the query return false and keeps the previous 640 x 480.
    script().sender_info = std::nullopt;
    EXPECT_FALSE(receiver->query_sender_info());
    EXPECT_EQ(std::pair(receiver->get_width(), receiver->get_height()), std::pair(640, 480));

    script().sender_info = std::pair{320u, 200u};
    EXPECT_TRUE(receiver->query_sender_info());
    EXPECT_EQ(std::pair(receiver->get_width(), receiver->get_height()), std::pair(320, 200));
    EXPECT_EQ(take_calls(),
              (Calls{"#1 GetSenderInfo(\"Out\", 0, 0, null, 0)", "#1 GetSenderInfo(\"Out\", 0, 0, null, 0)"}));
}

TEST_F(ReceiverWrapperTest, QueriesPassTheLibrarysAnswersOn) {
    ReceiverWrapper receiver("Out");
    take_calls();
    // The list comes back in the library's order, without sorting.
    script().sender_list = {"B", "A", "C"};
    script().updated = true;
    EXPECT_EQ(receiver.get_sender_list(), (std::vector<std::string>{"B", "A", "C"}));
    EXPECT_TRUE(receiver.is_updated());
    script().updated = false;
    EXPECT_FALSE(receiver.is_updated());
    EXPECT_EQ(receiver.get_active_sender(), "Out");  // from the member, not the library
    EXPECT_EQ(take_calls(), (Calls{"#1 GetSenderList()", "#1 IsUpdated()", "#1 IsUpdated()"}));
}

TEST_F(ReceiverWrapperTest, DestructionReleasesTheReceiverOnceThenDeletesTheObject) {
    auto receiver = connected_receiver();
    // The release done by select_sender does not replace the release on destruction.
    receiver->select_sender("Next");  // a release on the way does not stand in for the last
    take_calls();
    receiver.reset();
    // The release comes before the library object is deleted, and only once.
    EXPECT_EQ(take_calls(), (Calls{"#1 ReleaseReceiver()", "#1 ~Spout()"}));
}

}  // namespace
