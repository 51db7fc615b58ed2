/*
 * Lays the rows out as a text table: each row becomes eight printable cells in header order, and
 * every column is as wide as its widest cell, the header included. The name is escaped before it
 * is measured, so an escape like \x1B counts as the four columns it prints.
 */
#include "table_output.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "text_escape.h"

namespace vemo_senders {
namespace {

constexpr std::size_t kColumns = 8;
using Line = std::array<std::string, kColumns>;

std::string fixed(double value, const char* pattern) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

// fps shows one decimal and the age three decimals plus "s"; an absent figure prints "-".
Line cells_of(const SenderRow& row) {
    return {
        escape_for_terminal(row.name),
        std::to_string(row.width) + "x" + std::to_string(row.height),
        format_name(row.gl_internal_format),
        std::to_string(row.frames_sent),
        row.fps ? fixed(*row.fps, "%.1f") : "-",
        row.newest_frame_age_s ? fixed(*row.newest_frame_age_s, "%.3fs") : "-",
        std::to_string(row.pid),
        row.gpu_sharing ? "gpu" : "memory",
    };
}

}  // namespace

std::string format_table(const std::vector<SenderRow>& rows) {
    std::vector<Line> lines{{"NAME", "SIZE", "FORMAT", "FRAMES", "FPS", "AGE", "PID", "PATH"}};
    for (const SenderRow& row : rows) lines.push_back(cells_of(row));

    // display_width counts code points, not bytes, so "überblick" (ten bytes) sets a width of
    // nine.
    std::array<std::size_t, kColumns> widths{};
    for (const Line& line : lines)
        for (std::size_t c = 0; c < kColumns; ++c) widths[c] = std::max(widths[c], display_width(line[c]));

    // The name is left-aligned, figures right-aligned; the last column gets no padding after it.
    std::string out;
    for (const Line& line : lines) {
        for (std::size_t c = 0; c < kColumns; ++c) {
            // Never negative, since each width is the maximum over these same cells.
            const std::string padding(widths[c] - display_width(line[c]), ' ');
            if (c > 0) out += "  ";
            if (c == 0)
                out += line[c] + padding;
            else
                out += padding + line[c];
        }
        out += '\n';
    }
    return out;
}

}  // namespace vemo_senders
