/*
 * The shared table of senders: a mapped file with a header and a fixed number of entries, where
 * each entry is guarded by a kernel lock held through the claiming sender's own descriptor of the
 * file. An entry counts as a live sender only while some other description holds its lock, so a
 * sender that dies frees its entry without cleanup. Writers bracket every rewrite with an odd
 * sequence and then bump the header's generation, so readers can cache by generation and retry
 * torn reads. claim() takes a free entry or one left by a dead sender, update() rewrites it in
 * place, and withdraw() frees it and drops the lock.
 */
#include "shm/registry.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "base/atomic_field.h"
#include "shm/entry_lock.h"
#include "shm/shared_object.h"
#include "shm/test_hooks.h"

namespace spout::shm {

using base::atomic_copy_in;
using base::atomic_fetch_add;
using base::atomic_load;
using base::atomic_store;
namespace {

using namespace layout;

// A forked child inherits the descriptions that hold its parent's entry
// locks; were it to keep them, a parent that died would look alive for as
// long as the child runs. The child replaces its copies with /dev/null
// (dup2 keeps the number, so the claim's later close stays harmless); the
// parent's own descriptors, and so its locks, are unaffected.
class ForkedLocks {
public:
    static ForkedLocks& instance() {
        static ForkedLocks* locks = new ForkedLocks;  // lives as long as the process
        return *locks;
    }
    void add(int fd) {
        std::lock_guard hold(mutex_);
        fds_.insert(fd);
    }
    void remove(int fd) {
        std::lock_guard hold(mutex_);
        fds_.erase(fd);
    }

private:
    // Runs once, on the first instance() call. prepare holds the mutex across fork so the set is
    // never copied halfway through an add or remove, and both parent and child unlock it
    // afterwards.
    ForkedLocks() { ::pthread_atfork(&prepare, &parent, &child); }
    static void prepare() { instance().mutex_.lock(); }
    static void parent() { instance().mutex_.unlock(); }
    static void child() {
        ForkedLocks& self = instance();
        const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        for (int fd : self.fds_) {
            // If /dev/null cannot be opened, the child keeps the inherited lock-holding
            // descriptions.
            if (null_fd >= 0) ::dup3(null_fd, fd, O_CLOEXEC);
        }
        if (null_fd >= 0) ::close(null_fd);
        // The child holds no claims of its own, so a later remove() of one of these numbers in the
        // child finds nothing.
        self.fds_.clear();
        self.mutex_.unlock();
    }
    std::mutex mutex_;
    std::set<int> fds_;
};

// An entry mid-rewrite is read again this often; its owner rewrites it in a
// few hundred nanoseconds, so only an owner stopped mid-rewrite (or one
// rewriting on purpose) outlasts this, and then the entry is skipped.
constexpr int kEntryReadAttempts = 64;

}  // namespace

// Keeps one Registry per object name, shared by every caller. Returns null when the file cannot be
// opened, or when it does not exist and `create` is false, and the reason goes to `outcome` when
// one is given.
std::shared_ptr<Registry> Registry::current(Outcome* outcome, bool create) {
    static std::mutex guard;
    static std::map<std::string, std::shared_ptr<Registry>> registries;
    const std::string name = object_name_prefix() + "-registry";
    std::lock_guard lock(guard);
    auto& cached = registries[name];
    // Only the cache drops a stale registry. Callers still holding it keep their old mapping,
    // while the next call opens the file anew.
    if (cached && cached->stale()) cached.reset();
    if (!cached) {
        Outcome local;
        auto file = open_registry_file(name, outcome ? *outcome : local, create);
        if (file) cached = std::make_shared<Registry>(Key{}, std::move(*file));
    }
    return cached;
}

// The per-process claim counter is shared with every Claim, so a Claim can give its count back
// even after this Registry is gone.
Registry::Registry(Key, RegistryFile file)
    : file_(std::move(file)), held_count_(std::make_shared<std::atomic<std::uint32_t>>(0)) {}

Registry::~Registry() = default;

RegistryHeader& Registry::header() const { return *reinterpret_cast<RegistryHeader*>(file_.mapping.data()); }

RegistryEntry& Registry::entry(std::uint32_t index) const {
    // Entries follow the header directly. The index is not checked here, so callers keep it below
    // capacity.
    return reinterpret_cast<RegistryEntry*>(file_.mapping.data() + sizeof(RegistryHeader))[index];
}

// The acquire pairs with bump_generation's release, so a reader that sees a new generation also
// sees the entry writes made before it.
std::uint64_t Registry::generation() const { return atomic_load(header().generation, std::memory_order_acquire); }

bool Registry::stale() const { return registry_file_stale(file_); }

void Registry::bump_generation() { atomic_fetch_add(header().generation, std::uint64_t{1}, std::memory_order_release); }

bool Registry::owner_alive(std::uint32_t index) const {
    // Liveness comes from the lock, not the pid. An index past capacity counts as dead.
    return index < file_.layout.capacity && entry_locked_elsewhere(file_.fd.get(), index);
}

std::optional<Registry::Found> Registry::live_entry(std::uint32_t index) const {
    if (atomic_load(entry(index).state, std::memory_order_acquire) != kEntryUsed) return std::nullopt;
    EntrySnapshot snapshot;
    for (int attempt = 0; attempt < kEntryReadAttempts; ++attempt) {
        const EntryCheck check = read_entry(entry(index), snapshot);
        // `changing` means a writer's sequence was odd or moved during the copy, so the read is
        // tried again.
        if (check == EntryCheck::changing) continue;
        if (check != EntryCheck::used) return std::nullopt;
        // Corrupt, free and half-made entries are simply not senders; an
        // entry without a live lock holder is a dead sender's.
        if (!owner_alive(index)) return std::nullopt;
        return Found{index, snapshot};
    }
    return std::nullopt;  // rewritten over and over: try again later
}

std::optional<Registry::Found> Registry::find(std::string_view name) const {
    for (std::uint32_t index = 0; index < file_.layout.capacity; ++index) {
        const RegistryEntry& shared = entry(index);
        if (atomic_load(shared.state, std::memory_order_acquire) != kEntryUsed) continue;
        // A cheap look at the name first; the snapshot decides.
        if (atomic_load(shared.name_length, std::memory_order_relaxed) != name.size()) continue;
        auto found = live_entry(index);
        if (found && found->entry.name_view() == name) return found;
    }
    return std::nullopt;
}

std::optional<Registry::Found> Registry::most_recent() const {
    std::optional<Found> newest;
    for (std::uint32_t index = 0; index < file_.layout.capacity; ++index) {
        auto found = live_entry(index);
        // Picks the live entry with the highest registration_order; with no live entry the result
        // is empty.
        if (found && (!newest || found->entry.registration_order > newest->entry.registration_order)) newest = found;
    }
    return newest;
}

std::vector<Registry::Found> Registry::live_entries() const {
    std::vector<Found> live;
    for (std::uint32_t index = 0; index < file_.layout.capacity; ++index) {
        if (auto found = live_entry(index)) live.push_back(*found);
    }
    std::sort(live.begin(), live.end(),
              [](const Found& a, const Found& b) { return a.entry.registration_order < b.entry.registration_order; });
    return live;
}

Registry::Claim::~Claim() {
    if (fd_.valid()) ForkedLocks::instance().remove(fd_.get());
    // Only the process that made the claim returns its count; copies in a forked child leave the
    // counter alone.
    if (held_count_ && pid_ == ::getpid()) held_count_->fetch_sub(1);
}

bool Registry::take(Claim& claim, std::uint32_t index, std::string_view name, const FrameGeometry& geometry,
                    const SegmentRef& segment) {
    // Fails whenever another open description holds this entry's lock.
    if (!try_lock_entry(claim.fd_.get(), index)) return false;  // a live owner has it
    test_step(Step::claim_locked);
    RegistryEntry& shared = entry(index);
    // Holding the lock, the entry is ours among processes; the
    // compare-and-swap settles it among this process's own claims... and
    // any state but free is what a dead owner left: ours to take over.
    std::uint32_t state = atomic_load(shared.state, std::memory_order_acquire);
    if (!std::atomic_ref<std::uint32_t>(shared.state)
             .compare_exchange_strong(state, std::uint32_t{kEntryClaimed}, std::memory_order_acq_rel)) {
        // Releasing the lock on a lost race leaves the entry to whoever changed its state.
        unlock_entry(claim.fd_.get(), index);
        return false;
    }
    test_step(Step::claim_marked);
    // An odd sequence marks the entry as mid-rewrite. For example, 4 becomes 5 here and 6 at the
    // end. An entry left at 5 by an owner that died mid-rewrite stays 5 here and still ends at 6.
    const std::uint64_t sequence = atomic_load(shared.sequence, std::memory_order_relaxed) | 1;
    atomic_store(shared.sequence, sequence, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);

    // The entry is built privately first and copied word by word, so a racing reader only ever
    // sees whole words.
    RegistryEntry fresh{};
    fresh.state = kEntryClaimed;
    fresh.name_length = static_cast<std::uint32_t>(name.size());
    std::memcpy(fresh.name, name.data(), name.size());
    fresh.width = geometry.width;
    fresh.height = geometry.height;
    fresh.gl_internal_format = geometry.gl_internal_format;
    fresh.bytes_per_pixel = geometry.bytes_per_pixel;
    fresh.owner_pid = segment.owner_pid;
    fresh.segment_fd = segment.fd;
    fresh.segment_inode = segment.inode;
    fresh.segment_id = segment.segment_id;
    // Comes from a shared counter, so each registration gets a distinct, growing order, which
    // most_recent() and the name tie-break below rely on.
    fresh.registration_order =
        atomic_fetch_add(header().next_registration_order, std::uint64_t{1}, std::memory_order_relaxed);
    // Everything but the state (first word pair) and the sequence (last word).
    constexpr std::size_t kFieldsFrom = offsetof(RegistryEntry, name_length) + 4;  // 8, word aligned
    // name_length shares the first word pair with state, so it is stored on its own, leaving state
    // untouched until the entry is complete.
    atomic_store(shared.name_length, fresh.name_length, std::memory_order_relaxed);
    atomic_copy_in(reinterpret_cast<std::byte*>(&shared) + kFieldsFrom,
                   reinterpret_cast<const std::byte*>(&fresh) + kFieldsFrom,
                   offsetof(RegistryEntry, sequence) - kFieldsFrom);
    test_step(Step::claim_written);
    // The sequence turns even before the state becomes used, so a reader that sees the entry as
    // used finds it settled. The generation bump then makes cached receivers look again.
    atomic_store(shared.sequence, sequence + 1, std::memory_order_release);
    atomic_store(shared.state, std::uint32_t{kEntryUsed}, std::memory_order_release);
    bump_generation();
    test_step(Step::claim_published);
    claim.index_ = index;
    claim.segment_id_ = segment.segment_id;
    return true;
}

std::optional<Registry::Claim> Registry::claim(std::string_view name, const FrameGeometry& geometry,
                                               const SegmentRef& segment, Outcome& outcome) {
    // A quick refusal. Two claims of the same name racing past this check are settled after
    // publishing.
    if (auto holder = find(name)) {
        outcome.set(SpoutStatus::NameTaken, "the name '" + std::string(name) + "' is used by a live sender (pid " +
                                                std::to_string(holder->entry.owner_pid) + ")");
        return std::nullopt;
    }
    if (held_count_->fetch_add(1) >= kMaxEntriesPerProcess) {
        held_count_->fetch_sub(1);
        outcome.set(SpoutStatus::TooManySenders,
                    "this process already has " + std::to_string(kMaxEntriesPerProcess) + " senders");
        return std::nullopt;
    }
    Claim claim;
    claim.held_count_ = held_count_;
    claim.pid_ = ::getpid();
    // Each claim locks through its own description of the file, separate from other claims and
    // from this Registry's descriptor. The result is invalid when the file was replaced.
    claim.fd_ = reopen_registry_file(file_);
    if (!claim.fd_.valid()) {
        outcome.set(SpoutStatus::RegistryUnavailable, "'" + file_.path + "' was replaced; try again");
        return std::nullopt;
    }
    ForkedLocks::instance().add(claim.fd_.get());
    // Free entries first; then entries that dead senders left.
    bool taken = false;
    for (int pass = 0; pass < 2 && !taken; ++pass) {
        for (std::uint32_t index = 0; index < file_.layout.capacity && !taken; ++index) {
            const bool free = atomic_load(entry(index).state, std::memory_order_acquire) == kEntryFree;
            // The first pass looks only at free entries, the second only at others. take()
            // succeeds on those only when no live process holds the lock.
            if (free != (pass == 0)) continue;
            taken = take(claim, index, name, geometry, segment);
        }
    }
    if (!taken) {
        outcome.set(SpoutStatus::RegistryFull,
                    "all " + std::to_string(file_.layout.capacity) + " entries of '" + file_.path + "' are in use");
        return std::nullopt;
    }
    // Two processes may have claimed the name at once: the earlier
    // registration keeps it, the later one gives way.
    const std::uint64_t order = atomic_load(entry(claim.index_).registration_order, std::memory_order_relaxed);
    for (std::uint32_t index = 0; index < file_.layout.capacity; ++index) {
        if (index == claim.index_) continue;
        auto other = live_entry(index);
        // The lower registration_order keeps the name. Both claimants published before checking,
        // so each sees the other, and only the later one withdraws.
        if (other && other->entry.name_view() == name && other->entry.registration_order < order) {
            withdraw(claim);
            outcome.set(SpoutStatus::NameTaken, "the name '" + std::string(name) + "' is used by a live sender (pid " +
                                                    std::to_string(other->entry.owner_pid) + ")");
            return std::nullopt;
        }
    }
    return claim;
}

bool Registry::holds(const Claim& claim) const {
    // Still ours means used, with the same segment and pid. A process that took the entry over
    // after our lock was lost would have changed these.
    if (!claim.valid() || claim.index_ >= file_.layout.capacity) return false;
    const RegistryEntry& shared = entry(claim.index_);
    return atomic_load(shared.state, std::memory_order_acquire) == kEntryUsed &&
           atomic_load(shared.segment_id, std::memory_order_relaxed) == claim.segment_id_ &&
           atomic_load(shared.owner_pid, std::memory_order_relaxed) == claim.pid_;
}

void Registry::update(Claim& claim, const FrameGeometry& geometry, const SegmentRef& segment) {
    RegistryEntry& shared = entry(claim.index_);
    // The same odd and even bracketing as take(). The state stays used, and readers retry while
    // the sequence is odd.
    const std::uint64_t sequence = atomic_load(shared.sequence, std::memory_order_relaxed) | 1;
    atomic_store(shared.sequence, sequence, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    test_step(Step::update_begun);
    atomic_store(shared.width, geometry.width, std::memory_order_relaxed);
    atomic_store(shared.height, geometry.height, std::memory_order_relaxed);
    atomic_store(shared.gl_internal_format, geometry.gl_internal_format, std::memory_order_relaxed);
    atomic_store(shared.bytes_per_pixel, geometry.bytes_per_pixel, std::memory_order_relaxed);
    atomic_store(shared.segment_fd, segment.fd, std::memory_order_relaxed);
    atomic_store(shared.segment_inode, segment.inode, std::memory_order_relaxed);
    atomic_store(shared.segment_id, segment.segment_id, std::memory_order_relaxed);
    atomic_store(shared.sequence, sequence + 1, std::memory_order_release);
    bump_generation();
    // Following the new segment id keeps holds() true for this claim.
    claim.segment_id_ = segment.segment_id;
}

void Registry::withdraw(Claim& claim) {
    if (!claim.valid()) return;
    // The entry is freed only while it is still ours, so withdrawing never frees an entry someone
    // else now owns.
    if (holds(claim)) {
        atomic_store(entry(claim.index_).state, std::uint32_t{kEntryFree}, std::memory_order_release);
        bump_generation();
        test_step(Step::withdraw_freed);
    }
    ForkedLocks::instance().remove(claim.fd_.get());
    // Closing releases the lock, so owner_alive() turns false even for readers that saw the entry
    // as used.
    claim.fd_.reset();  // drops the lock
    if (claim.held_count_ && claim.pid_ == ::getpid()) claim.held_count_->fetch_sub(1);
    claim.held_count_.reset();
}

}  // namespace spout::shm
