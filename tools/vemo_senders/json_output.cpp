/*
 * Builds the JSON listing by hand: one object per row with keys in a fixed order, names and format
 * names passed through json_string, and absent figures written as null. The objects are joined by
 * ", " in one array followed by a newline, and no rows give "[]\n".
 */
#include "json_output.h"

#include <cstdio>

#include "text_escape.h"

namespace vemo_senders {
namespace {

std::string number(const std::optional<double>& value) {
    if (!value) return "null";
    char text[64];
    // %.6g keeps six significant digits, so 59.94 prints as "59.94" and 0.0123 as "0.0123".
    std::snprintf(text, sizeof text, "%.6g", *value);
    return text;
}

std::string object_of(const SenderRow& row) {
    return "{\"name\": " + json_string(row.name) + ", \"width\": " + std::to_string(row.width) +
           ", \"height\": " + std::to_string(row.height) +
           ", \"format\": " + json_string(format_name(row.gl_internal_format)) +
           ", \"gl_internal_format\": " + std::to_string(row.gl_internal_format) +
           ", \"frames_sent\": " + std::to_string(row.frames_sent) + ", \"fps\": " + number(row.fps) +
           ", \"newest_frame_age_s\": " + number(row.newest_frame_age_s) + ", \"pid\": " + std::to_string(row.pid) +
           ", \"gpu_sharing\": " + (row.gpu_sharing ? "true" : "false") + "}";
}

}  // namespace

std::string format_json(const std::vector<SenderRow>& rows) {
    std::string out = "[";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i > 0) out += ", ";
        out += object_of(rows[i]);
    }
    return out + "]\n";
}

}  // namespace vemo_senders
