/*
 * Runs each name through both escapers and compares the result with the exact terminal and JSON
 * text expected.
 */
#include <gtest/gtest.h>

#include "text_escape.h"

using namespace std::string_literals;

TEST(TextEscape, NamesPrintOnOneLineAndJsonStaysValidUtf8) {
    struct Case {
        std::string bytes, terminal, json;
    };
    for (const Case& c : {
             Case{"camera 1", "camera 1", R"("camera 1")"},
             Case{"überblick €😀", "überblick €😀", R"("überblick €😀")"},
             Case{"a\x1b[2Jb", R"(a\x1B[2Jb)", R"("a\u001b[2Jb")"},
             Case{"two\nlines\t", R"(two\x0Alines\x09)", R"("two\nlines\t")"},
             Case{"del\x7f", R"(del\x7F)", R"("del\u007f")"},
             Case{"c1\xc2\x9b", R"(c1\xC2\x9B)", "\"c1\xc2\x9b\""},  // U+009B, the one-byte CSI
             Case{"bad\xff", R"(bad\xFF)", R"("bad\ufffd")"},
             Case{"overlong\xc0\xaf", R"(overlong\xC0\xAF)", R"("overlong\ufffd\ufffd")"},
             Case{"surrogate\xed\xa0\x80", R"(surrogate\xED\xA0\x80)", R"("surrogate\ufffd\ufffd\ufffd")"},
             Case{"cut\xe2\x82", R"(cut\xE2\x82)", R"("cut\ufffd\ufffd")"},
             Case{"quote\"back\\slash", R"(quote"back\\slash)", R"("quote\"back\\slash")"},
             Case{"nul\0in"s, R"(nul\x00in)", R"("nul\u0000in")"},
         }) {
        // The raw bytes go into the failure message; the "s literal above keeps the embedded NUL,
        // which a plain literal would cut off.
        EXPECT_EQ(vemo_senders::escape_for_terminal(c.bytes), c.terminal) << c.bytes;
        EXPECT_EQ(vemo_senders::json_string(c.bytes), c.json) << c.bytes;
    }
}
