// vemo-senders: lists the current user's live senders, once or refreshing.
#include <unistd.h>
#include <climits>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <string>
#include <variant>
#include <vector>

#include "command_line.h"
#include "json_output.h"
#include "sender_rows.h"
#include "table_output.h"

namespace {

volatile std::sig_atomic_t g_stop_requested = 0;

void request_stop(int) { g_stop_requested = 1; }

// Sleeps for the interval, returning early once a stop is requested.
void sleep_for(double seconds) {
    timespec left{static_cast<std::time_t>(seconds),
                  static_cast<long>((seconds - static_cast<double>(static_cast<std::time_t>(seconds))) * 1e9)};
    while (!g_stop_requested && nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// False once standard output is gone (a closed pipe): then there is no one to print for.
bool print(const std::string& text) {
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
}

std::string listing(const vemo_senders::Options& options) {
    const auto rows = vemo_senders::read_live_senders();
    return options.json ? vemo_senders::format_json(rows) : vemo_senders::format_table(rows);
}

int watch(const vemo_senders::Options& options) {
    struct sigaction action = {};
    action.sa_handler = request_stop;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    // On a terminal the table is redrawn in place; elsewhere the listings follow one another.
    const bool redraw = !options.json && isatty(STDOUT_FILENO);
    while (!g_stop_requested) {
        std::string text = redraw ? "\x1b[H\x1b[2J" : "";  // cursor home, clear screen
        text += listing(options);
        if (!redraw && !options.json) text += '\n';
        if (!print(text)) return 0;
        sleep_for(*options.watch_interval_s);
    }
    return 0;
}

// The LAN's senders come from the vemo package (DNS-SD is zeroconf's, in
// Python): the interpreter beside this program (a virtual environment's bin/),
// else VEMO_PYTHON, else python3 on PATH. The helper lists this machine's
// senders by running this program again, without --network.
int list_network(const vemo_senders::Options& options) {
    char self[PATH_MAX + 1] = {};
    const ssize_t length = readlink("/proc/self/exe", self, PATH_MAX);
    if (length <= 0) {
        std::fprintf(stderr, "vemo-senders: cannot find this program's own path\n");
        return 1;
    }
    const std::string path(self, static_cast<std::size_t>(length));
    const std::string dir = path.substr(0, path.rfind('/') + 1);
    std::string python;
    if (access((dir + "python3").c_str(), X_OK) == 0) {
        python = dir + "python3";
    } else if (const char* given = std::getenv("VEMO_PYTHON"); given != nullptr && *given != '\0') {
        python = given;
    } else {
        python = "python3";
    }
    std::vector<const char*> args = {python.c_str(), "-m", "vemo._discovery", "--tool", path.c_str()};
    if (options.json) args.push_back("--json");
    args.push_back(nullptr);
    std::fflush(stdout);
    execvp(python.c_str(), const_cast<char* const*>(args.data()));
    std::fprintf(stderr, "vemo-senders: --network needs Python with the vemo package: %s: %s\n", python.c_str(),
                 errno == ENOENT ? "not found" : "cannot be run");
    return 1;
}

int run(int argc, char** argv) {
    const vemo_senders::ParseResult parsed = vemo_senders::parse_command_line(argc, argv);
    if (std::holds_alternative<vemo_senders::HelpRequested>(parsed)) {
        std::fputs(vemo_senders::kUsage, stdout);
        return 0;
    }
    if (const auto* error = std::get_if<vemo_senders::UsageError>(&parsed)) {
        std::fprintf(stderr, "vemo-senders: %s\n\n%s", error->message.c_str(), vemo_senders::kUsage);
        return 2;
    }
    const auto& options = std::get<vemo_senders::Options>(parsed);
    if (options.network) return list_network(options);
    if (options.watch_interval_s) return watch(options);
    return print(listing(options)) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Out of memory is the one failure left here: a message, not an abort.
    try {
        return run(argc, argv);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "vemo-senders: %s\n", failure.what());
        return 1;
    }
}
