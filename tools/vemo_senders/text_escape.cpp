#include "text_escape.h"

#include <cstdint>
#include <cstdio>

namespace vemo_senders {
namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is not
// one (overlong forms, surrogates and code points above U+10FFFF included).
std::size_t utf8_sequence_length(std::string_view s, char32_t& code_point) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
    const std::uint8_t lead = byte(0);
    std::size_t length;
    char32_t minimum;
    if (lead < 0x80) {
        code_point = lead;
        return 1;
    }
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        minimum = 0x80;
        code_point = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        minimum = 0x800;
        code_point = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        minimum = 0x10000;
        code_point = lead & 0x07;
    } else
        return 0;
    // A sequence cut off by the end of the input, such as E2 82, counts as invalid.
    if (s.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
        code_point = (code_point << 6) | (byte(i) & 0x3F);
    }
    // The minimum rejects overlong forms: C0 AF decodes to 0x2F, which is below 0x80.
    if (code_point < minimum || code_point > 0x10FFFF) return 0;
    if (code_point >= 0xD800 && code_point <= 0xDFFF) return 0;
    return length;
}

bool is_control(char32_t c) { return c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0); }

std::string hex_escape(std::uint8_t b, const char* pattern) {
    char text[8];
    std::snprintf(text, sizeof text, pattern, static_cast<unsigned>(b));
    return text;
}

}  // namespace

std::string escape_for_terminal(std::string_view bytes) {
    std::string out;
    while (!bytes.empty()) {
        char32_t c = 0;
        std::size_t length = utf8_sequence_length(bytes, c);
        if (length == 0 || is_control(c)) {
            // Each byte of an invalid or control sequence on its own.
            const std::size_t n = length == 0 ? 1 : length;
            for (std::size_t i = 0; i < n; ++i) out += hex_escape(static_cast<std::uint8_t>(bytes[i]), "\\x%02X");
            bytes.remove_prefix(n);
            continue;
        }
        // Doubling the backslash keeps a literal "\x" in a name distinguishable from an escape.
        if (c == '\\')
            out += "\\\\";
        else
            out.append(bytes.substr(0, length));
        bytes.remove_prefix(length);
    }
    return out;
}

std::string json_string(std::string_view bytes) {
    std::string out = "\"";
    while (!bytes.empty()) {
        char32_t c = 0;
        const std::size_t length = utf8_sequence_length(bytes, c);
        if (length == 0) {
            out += "\\ufffd";
            bytes.remove_prefix(1);
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                // Only C0 and DEL need escaping here; a C1 character is valid UTF-8, and JSON
                // allows it raw.
                if (c < 0x20 || c == 0x7F)
                    out += hex_escape(static_cast<std::uint8_t>(c), "\\u%04x");
                else
                    out.append(bytes.substr(0, length));
        }
        bytes.remove_prefix(length);
    }
    return out + "\"";
}

std::size_t display_width(std::string_view utf8) {
    std::size_t columns = 0;
    // Counts each byte that is not a continuation byte, one per code point for valid UTF-8.
    for (char c : utf8) columns += (static_cast<std::uint8_t>(c) & 0xC0) != 0x80;
    return columns;
}

}  // namespace vemo_senders
