// What the user asked for on the command line.
#pragma once

#include <optional>
#include <string>
#include <variant>

namespace vemo_senders {

struct Options {
    bool json = false;
    bool network = false;                    // also the senders announced on the LAN (DNS-SD)
    std::optional<double> watch_interval_s;  // refresh forever when set
};

struct HelpRequested {};
struct UsageError {
    std::string message;
};

using ParseResult = std::variant<Options, HelpRequested, UsageError>;

ParseResult parse_command_line(int argc, const char* const* argv);

extern const char* const kUsage;

}  // namespace vemo_senders
