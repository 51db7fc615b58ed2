/*
 * Runs vemo_senders::read_live_senders against the scripted listing and checks the rows it builds.
 * The cases are a name field with no terminator, figures that cannot be real, and lists that
 * change size between reads.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "scripted_listing.h"
#include "sender_rows.h"

using scripted_listing::script;
using scripted_listing::sender;

TEST(SenderRows, AnUnterminatedNameIsCutAtTheFieldsEnd) {
    spout_sender_info info = sender("");
    // The whole field is filled, so the name must stop at the field's length rather than run on
    // into the next bytes.
    std::memset(info.name, 'A', sizeof info.name);  // no terminating zero anywhere
    script({{info}}, 2'000'000'000);
    const auto rows = vemo_senders::read_live_senders();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].name, std::string(sizeof info.name, 'A'));
}

TEST(SenderRows, ImplausibleFiguresAreShownAsUnknownNotAsNumbers) {
    struct Case {
        double fps;
        std::int64_t newest_frame_time_ns;
        std::optional<double> shown_fps;
        std::optional<double> shown_age_s;
    };
    // Ages are measured from this scripted now of 5 s, so a frame at 4.5 s is 0.5 s old.
    const std::int64_t now = 5'000'000'000;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    for (const Case& c : {
             Case{60.0, 4'500'000'000, 60.0, 0.5},
             Case{nan, 4'500'000'000, std::nullopt, 0.5},
             Case{inf, 4'500'000'000, std::nullopt, 0.5},
             Case{-1.0, 4'500'000'000, std::nullopt, 0.5},
             Case{0.0, 0, 0.0, std::nullopt},             // no frame yet
             Case{30.0, now + 1'000'000'000, 30.0, 0.0},  // from the future: just now
             Case{30.0, std::numeric_limits<std::int64_t>::max(), 30.0, 0.0},
             Case{30.0, std::numeric_limits<std::int64_t>::min(), 30.0, std::nullopt},
         }) {
        spout_sender_info info = sender("s");
        info.fps = c.fps;
        info.newest_frame_time_ns = c.newest_frame_time_ns;
        script({{info}}, now);
        const auto row = vemo_senders::read_live_senders().at(0);
        EXPECT_EQ(row.fps, c.shown_fps) << "fps " << c.fps;
        EXPECT_EQ(row.newest_frame_age_s, c.shown_age_s) << "newest " << c.newest_frame_time_ns;
    }
}

TEST(SenderRows, AListThatGrowsWhileReadIsReadAgainAtItsNewSize) {
    std::vector<spout_sender_info> many;
    for (int i = 0; i < 40; ++i) many.push_back(sender(std::to_string(i).c_str()));
    std::vector<spout_sender_info> more = many;
    more.push_back(sender("late"));
    script({many, more}, 2'000'000'000);  // 16 asked, 40 live; then 41 of 40 asked; then all
    const auto rows = vemo_senders::read_live_senders();
    ASSERT_EQ(rows.size(), 41u);
    EXPECT_EQ(rows.back().name, "late");
}

TEST(SenderRows, AListThatKeepsGrowingShowsTheEntriesFilledIn) {
    std::vector<std::vector<spout_sender_info>> answers;
    std::vector<spout_sender_info> live;
    // Each call returns 20 more senders than the one before, so the count never settles within the
    // scripted answers.
    for (int call = 0; call < 8; ++call) {
        for (int i = 0; i < 20; ++i) live.push_back(sender("s"));
        answers.push_back(live);
    }
    script(answers, 2'000'000'000);
    const auto rows = vemo_senders::read_live_senders();
    // Only bounds are checked: at least the first request's 16 rows, and no more than the 160 in
    // the last answer.
    EXPECT_GE(rows.size(), 16u);
    EXPECT_LE(rows.size(), live.size());
}
