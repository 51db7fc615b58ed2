/*
 * Finds or makes one directory per effective user under /dev/shm, named by a uid prefix and 16 hex
 * digits, and caches its path for the process. A candidate must be a real directory owned by the
 * effective uid with mode exactly 0700, under a root-owned sticky parent. When several exist, the
 * oldest by birth time and then by name wins, so that every process of the user settles on the
 * same one. A maker that finds none creates a random one, waits longer than the birth-time tick,
 * and looks again, removing its own if another turns out older. The cache is rechecked on every
 * call by inode, owner and mode.
 */
#include "shm/private_place.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <random>
#include <string_view>
#include <tuple>

#include "base/unique_fd.h"

namespace spout::shm {

using base::UniqueFd;
namespace {

constexpr const char* kParent = "/dev/shm";
constexpr std::size_t kRandomDigits = 16;
// Longer than the coarse clock's tick that stamps birth times (at most
// 10 ms), so that two makers less than this apart both see both.
constexpr long kSettleNs = 25'000'000;

// For an effective uid of 1000 this gives "spout-1000.", which keeps each user's directories apart
// from the others'.
std::string name_prefix() { return "spout-" + std::to_string(::geteuid()) + "."; }

// Lowercase only, matching the "%016llx" names that random_name() makes.
bool hex_digits(std::string_view text) {
    if (text.size() != kRandomDigits) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// /dev/shm itself: root's, sticky (nobody removes or renames another's
// entries), a directory.
bool parent_trustworthy(int parent) {
    struct stat info = {};
    return ::fstat(parent, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == 0 && (info.st_mode & S_ISVTX);
}

struct Candidate {
    std::string name;
    std::int64_t birth_s = 0;
    std::uint32_t birth_ns = 0;
    ino_t inode = 0;
};

// The name breaks ties between equal birth times, so every process orders the same candidates the
// same way.
bool older(const Candidate& a, const Candidate& b) {
    return std::tie(a.birth_s, a.birth_ns, a.name) < std::tie(b.birth_s, b.birth_ns, b.name);
}

// A directory of ours, 0700, not a symlink; its birth time (tmpfs keeps
// one; where it does not, the change time stands in).
std::optional<Candidate> check(int parent, const std::string& name) {
    struct statx info = {};
    // With AT_SYMLINK_NOFOLLOW a symlink is judged as itself, and so it fails the directory check
    // below.
    if (::statx(parent, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_BASIC_STATS | STATX_BTIME, &info) !=
        0) {
        return std::nullopt;
    }
    // Masking with 07777 also compares the setuid, setgid and sticky bits, so only exactly 0700
    // passes.
    if (!S_ISDIR(info.stx_mode) || info.stx_uid != ::geteuid() || (info.stx_mode & 07777) != 0700) return std::nullopt;
    // The change time is filled in first and is replaced only when statx reports a birth time.
    Candidate candidate{name, info.stx_ctime.tv_sec, info.stx_ctime.tv_nsec, static_cast<ino_t>(info.stx_ino)};
    if (info.stx_mask & STATX_BTIME) {
        candidate.birth_s = info.stx_btime.tv_sec;
        candidate.birth_ns = info.stx_btime.tv_nsec;
    }
    return candidate;
}

std::optional<Candidate> oldest(int parent) {
    const int listing_fd = ::openat(parent, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing_fd < 0) return std::nullopt;
    // On success fdopendir owns listing_fd and closedir closes it; on failure it is closed here.
    DIR* listing = ::fdopendir(listing_fd);
    if (!listing) {
        ::close(listing_fd);
        return std::nullopt;
    }
    const std::string prefix = name_prefix();
    std::optional<Candidate> best;
    while (const dirent* item = ::readdir(listing)) {
        const std::string_view file = item->d_name;
        if (file.substr(0, prefix.size()) != prefix || !hex_digits(file.substr(prefix.size()))) continue;
        // DT_UNKNOWN is passed on, because not every filesystem fills in d_type; check() then
        // decides from statx.
        if (item->d_type != DT_DIR && item->d_type != DT_UNKNOWN) continue;
        const auto candidate = check(parent, std::string(file));
        if (candidate && (!best || older(*candidate, *best))) best = candidate;
    }
    ::closedir(listing);
    return best;
}

std::string random_name() {
    std::random_device random;
    // The first draw is shifted into the high half and the second is XORed into the low half.
    const std::uint64_t value = (std::uint64_t{random()} << 32) ^ random();
    char digits[kRandomDigits + 1];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(value));
    return name_prefix() + digits;
}

std::mutex cache_guard;
std::string cached_path;
ino_t cached_inode = 0;

// lstat rejects a symlink, and the inode match rejects a different directory that now sits at the
// same path.
bool still_valid(const std::string& path, ino_t inode) {
    struct stat info = {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_ino == inode &&
           info.st_uid == ::geteuid() && (info.st_mode & 07777) == 0700;
}

}  // namespace

// Accepts 1 to 64 characters from lowercase letters, digits, '-' and '.', never with a leading
// '.', so "." and ".." fail and no '/' can occur; "gpu-1.sock" passes, "Gpu" does not.
bool valid_place_entry(const std::string& name) {
    if (name.empty() || name.size() > 64 || name[0] == '.') return false;
    for (char c : name) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
    }
    return true;
}

std::optional<std::string> private_place(bool create, Outcome& outcome) {
    // A fork while another thread looks the place up must not leave the
    // child with a mutex nobody will unlock.
    [[maybe_unused]] static const bool fork_guarded =
        ::pthread_atfork([] { cache_guard.lock(); }, [] { cache_guard.unlock(); }, [] { cache_guard.unlock(); }) == 0;
    std::lock_guard hold(cache_guard);
    // A cache hit returns without reading /dev/shm; a stale entry is cleared so that a failure
    // below leaves nothing cached.
    if (!cached_path.empty() && still_valid(cached_path, cached_inode)) return cached_path;
    cached_path.clear();
    // O_NOFOLLOW refuses /dev/shm itself when it is a symlink.
    UniqueFd parent(::open(kParent, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!parent.valid() || !parent_trustworthy(parent.get())) {
        outcome.set(SpoutStatus::RegistryUnavailable,
                    std::string("'") + kParent + "' is missing or may be changed by other users");
        return std::nullopt;
    }
    auto found = oldest(parent.get());
    if (!found && create) {
        const std::string mine = random_name();
        // mkdirat's mode is narrowed by the umask, so fchmodat sets exactly 0700, which check()
        // requires.
        if (::mkdirat(parent.get(), mine.c_str(), 0700) != 0 ||
            ::fchmodat(parent.get(), mine.c_str(), 0700, AT_SYMLINK_NOFOLLOW) != 0) {
            const int error = errno;
            ::unlinkat(parent.get(), mine.c_str(), AT_REMOVEDIR);
            outcome.set(
                error == ENOSPC || error == ENOMEM ? SpoutStatus::SharedMemoryFailed : SpoutStatus::RegistryUnavailable,
                "cannot make a private directory in '" + std::string(kParent) + "': " + error_text(error));
            return std::nullopt;
        }
        // 25 ms is longer than the clock tick of at most 10 ms, so a rival made in the same window
        // shows its birth time when the directory is listed again.
        const timespec settle{0, kSettleNs};
        ::nanosleep(&settle, nullptr);
        found = oldest(parent.get());
        // Another maker was first: ours is still empty, nobody else chose it.
        if (!found || found->name != mine) ::unlinkat(parent.get(), mine.c_str(), AT_REMOVEDIR);
    }
    if (!found) {
        outcome.set(
            SpoutStatus::RegistryUnavailable,
            create ? "no private directory of this user in '" + std::string(kParent) + "' holds up"
                   : "no sender of this user has made its private directory in '" + std::string(kParent) + "' yet");
        return std::nullopt;
    }
    // The inode is kept with the path so that still_valid() can spot a replaced directory on the
    // next call.
    cached_path = std::string(kParent) + "/" + found->name;
    cached_inode = found->inode;
    return cached_path;
}

}  // namespace spout::shm
