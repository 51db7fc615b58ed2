// Sender names are bytes chosen by other processes: these make them safe to
// print, so that a name can neither move the terminal's cursor nor break a
// JSON document.
#pragma once

#include <string>
#include <string_view>

namespace vemo_senders {

// Valid UTF-8 stays as it is; control characters, backslashes and invalid
// bytes become \xNN (or \\), so the result prints on one line.
std::string escape_for_terminal(std::string_view bytes);

// The bytes as a JSON string literal, quotes included. Invalid UTF-8 bytes
// become U+FFFD, so the document is always valid UTF-8.
std::string json_string(std::string_view bytes);

// Number of columns the terminal-escaped text takes (one per code point).
std::size_t display_width(std::string_view utf8);

}  // namespace vemo_senders
