/*
 * Turns argv into one of three results: the options to run with, a request for help, or a usage
 * error carrying its message. Arguments are read left to right, and the first unknown or malformed
 * one ends parsing, so "--help --bogus" asks for help while "--bogus --help" is an error. The
 * --network and --watch conflict is checked only after the whole line has been read, so their
 * order does not matter.
 */
#include "command_line.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace vemo_senders {

const char* const kUsage =
    "usage: vemo-senders [--json] [--watch [SECONDS] | --network]\n"
    "\n"
    "Lists the live vemo senders of the current user: name, size, texture\n"
    "format, frames sent, frames per second, age of the newest frame and the\n"
    "sending process.\n"
    "\n"
    "  --json             print a JSON array (one line) instead of the table\n"
    "  --watch [SECONDS]  refresh every SECONDS (default 1) until interrupted;\n"
    "                     with --json, one array per line\n"
    "  --network          also list the senders other machines announce on the\n"
    "                     LAN (vemo-bridge serve), with their host and transport;\n"
    "                     runs the vemo package's Python helper (needs zeroconf)\n"
    "  -h, --help         show this help\n"
    "\n"
    "SPOUT_NAMESPACE selects a separate registry of senders, as for the library.\n";

namespace {

constexpr double kDefaultWatchInterval = 1.0;
constexpr double kLongestWatchInterval = 86400.0;

// strtod needs a terminated string, hence the copy. The checks reject empty text, trailing
// characters ("1s"), out-of-range values (errno), inf and nan, then anything outside (0, 86400],
// so "0.5" passes and "0" fails.
std::optional<double> parse_interval(std::string_view text) {
    const std::string copy(text);
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(copy.c_str(), &end);
    if (copy.empty() || *end != '\0' || errno != 0 || !std::isfinite(value)) return std::nullopt;
    if (value <= 0.0 || value > kLongestWatchInterval) return std::nullopt;
    return value;
}

// Only decides whether the argument after --watch is its value: "2" and ".5" are taken, while "-1"
// or "inf" are left to be read as arguments and then rejected as unknown.
bool looks_like_number(std::string_view text) {
    return !text.empty() && (std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '.');
}

}  // namespace

ParseResult parse_command_line(int argc, const char* const* argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") return HelpRequested{};
        if (arg == "--json") {
            options.json = true;
        } else if (arg == "--network") {
            options.network = true;
        } else if (arg == "--watch" || arg.starts_with("--watch=")) {
            std::optional<std::string_view> value;
            // "--watch=" with nothing after it gives an empty value rather than none, so it ends
            // in a usage error instead of the default.
            if (arg.starts_with("--watch="))
                value = arg.substr(8);
            else if (i + 1 < argc && looks_like_number(argv[i + 1]))
                value = argv[++i];
            if (!value) {
                options.watch_interval_s = kDefaultWatchInterval;
                continue;
            }
            options.watch_interval_s = parse_interval(*value);
            if (!options.watch_interval_s)
                return UsageError{"--watch takes a number of seconds above 0 and at most 86400, not '" +
                                  std::string(*value) + "'"};
        } else {
            return UsageError{"unknown argument '" + std::string(arg) + "'"};
        }
    }
    if (options.network && options.watch_interval_s)
        return UsageError{"--network lists once: it cannot be combined with --watch"};
    return options;
}

}  // namespace vemo_senders
