#include "shm/process_identity.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <string_view>

#include "shm/unique_fd.h"

namespace spout::shm {
namespace {

struct StatFields {
    char state = 0;
    std::uint64_t start_time = 0;
};

// Parses /proc/<pid>/stat. The command name (field 2) may contain spaces and
// parentheses, so fields are counted from the last ')'.
std::optional<StatFields> read_stat(std::int32_t pid) {
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return std::nullopt;
    char buffer[1024];
    ssize_t length = ::read(fd.get(), buffer, sizeof buffer);
    if (length <= 0) return std::nullopt;
    std::string_view text(buffer, static_cast<std::size_t>(length));
    const auto paren = text.rfind(')');
    if (paren == std::string_view::npos) return std::nullopt;
    text.remove_prefix(paren + 1);
    // After ')': " state ppid ..." — state is field 3, start time field 22.
    StatFields fields;
    int field = 2;
    std::size_t pos = 0;
    while (pos < text.size()) {
        while (pos < text.size() && text[pos] == ' ') ++pos;
        const std::size_t begin = pos;
        while (pos < text.size() && text[pos] != ' ') ++pos;
        if (begin == pos) break;
        ++field;
        const std::string_view token = text.substr(begin, pos - begin);
        if (field == 3) fields.state = token[0];
        if (field == 22) {
            auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), fields.start_time);
            if (error != std::errc{}) return std::nullopt;
            return fields;
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<ProcessIdentity> identify_process(std::int32_t pid) {
    if (pid <= 0) return std::nullopt;
    auto fields = read_stat(pid);
    if (!fields) return std::nullopt;
    return ProcessIdentity{pid, fields->start_time};
}

const ProcessIdentity& this_process() {
    // Not cached across fork: a child is another process with its own pid.
    thread_local ProcessIdentity cached;
    const std::int32_t pid = static_cast<std::int32_t>(::getpid());
    if (cached.pid != pid) cached = identify_process(pid).value_or(ProcessIdentity{pid, 0});
    return cached;
}

bool process_alive(const ProcessIdentity& identity) {
    if (identity.pid <= 0) return false;
    // A pid that gives EPERM belongs to another user: not the owner we recorded.
    if (::kill(identity.pid, 0) != 0) return false;
    auto fields = read_stat(identity.pid);
    // Without /proc no start time was recorded either: the pid is all there is.
    if (!fields) return identity.start_time == 0;
    if (fields->start_time != identity.start_time) return false;
    return fields->state != 'Z' && fields->state != 'X' && fields->state != 'x';
}

}  // namespace spout::shm
