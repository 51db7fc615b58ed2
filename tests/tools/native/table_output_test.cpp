/*
 * Checks both outputs against exact expected text: the table's alignment with a multibyte name and
 * with absent figures, and the JSON spelling of absent figures as null.
 */
#include <gtest/gtest.h>

#include "json_output.h"
#include "table_output.h"

TEST(TableOutput, ColumnsLineUpByCharactersNotBytes) {
    // Fields follow SenderRow's order (name, width, height, format, pid, frames, fps, age, gpu);
    // "überblick" is ten bytes but nine columns, so NAME is padded to nine.
    vemo_senders::SenderRow wide{"überblick", 1920, 1080, 0x881A, 7, 12345, 59.94, 0.0123, true};
    // gpu_sharing keeps its default false, so PATH reads "memory", and a format the library does
    // not name prints in hex.
    vemo_senders::SenderRow narrow{"a", 8, 8, 0x1234, 42, 0, std::nullopt, std::nullopt};
    EXPECT_EQ(vemo_senders::format_table({wide, narrow}),
              "NAME            SIZE   FORMAT  FRAMES   FPS     AGE  PID    PATH\n"
              "überblick  1920x1080  RGBA16F   12345  59.9  0.012s    7     gpu\n"
              "a                8x8   0x1234       0     -       -   42  memory\n");
}

TEST(JsonOutput, UnknownFiguresAreNull) {
    // 0x8058 appears twice in the output: by name as "format" and in decimal (32856) as
    // "gl_internal_format".
    vemo_senders::SenderRow row{"a", 8, 8, 0x8058, 42, 3, std::nullopt, std::nullopt};
    EXPECT_EQ(vemo_senders::format_json({row}),
              R"([{"name": "a", "width": 8, "height": 8, "format": "RGBA8", "gl_internal_format": 32856, )"
              R"("frames_sent": 3, "fps": null, "newest_frame_age_s": null, "pid": 42, "gpu_sharing": false}])"
              "\n");
}
