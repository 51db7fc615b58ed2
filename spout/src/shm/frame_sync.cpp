#include "shm/frame_sync.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/atomic_field.h"
#include "base/futex.h"

namespace spout::shm {

using base::atomic_fetch_add;
using base::atomic_load;
using base::atomic_store;
using base::futex_wait_shared;
using base::futex_wake_shared;
using base::FutexWait;
namespace {

using namespace layout;
using Clock = std::chrono::steady_clock;

// How often a waiting sender looks at its receivers' liveness again: a
// receiver killed mid-wait costs at most this much more than the bound.
constexpr std::chrono::milliseconds kLivenessSlice{20};
// A taken_counter that keeps changing without any record catching up (only
// a misbehaving peer does that) would turn the wait into a spin: after this
// many such wake-ups in a row the sender sleeps a little between looks.
constexpr int kSpinsBeforeBackoff = 64;

struct flock record_range(short type, std::uint32_t index) {
    struct flock range = {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = static_cast<off_t>(sync_record_offset(index));
    range.l_len = static_cast<off_t>(sizeof(FrameSyncRecord));
    range.l_pid = 0;  // required for OFD locks
    return range;
}

bool lock_record(int fd, std::uint32_t index) {
    struct flock range = record_range(F_WRLCK, index);
    return ::fcntl(fd, F_OFD_SETLK, &range) == 0;
}

void unlock_record(int fd, std::uint32_t index) {
    struct flock range = record_range(F_UNLCK, index);
    ::fcntl(fd, F_OFD_SETLK, &range);
}

// True when another open file description holds the record's lock: its
// owner lives. One that cannot be asked about counts as alive (waited for,
// within the bound, rather than dropped on a guess).
bool record_owner_alive(int fd, std::uint32_t index) {
    struct flock range = record_range(F_WRLCK, index);
    if (::fcntl(fd, F_OFD_GETLK, &range) != 0) return true;
    return range.l_type != F_UNLCK;
}

std::int32_t own_pid() { return static_cast<std::int32_t>(::getpid()); }

bool is_owner(const FrameSyncRecord& record) {
    return atomic_load(record.state, std::memory_order_acquire) == kSyncRecordActive &&
           atomic_load(record.owner_pid, std::memory_order_relaxed) == own_pid();
}

bool compare_exchange(std::uint32_t& field, std::uint32_t expected, std::uint32_t desired) {
    return std::atomic_ref<std::uint32_t>(field).compare_exchange_strong(expected, desired, std::memory_order_acq_rel);
}

// The last frame an active record's owner took; nothing for other records.
std::optional<std::uint64_t> active_record(const FrameSyncRecord& record) {
    if (atomic_load(record.state, std::memory_order_acquire) != kSyncRecordActive) return std::nullopt;
    return atomic_load(record.last_taken, std::memory_order_acquire);
}

// Frees the record of an owner that ended; a record changed meanwhile (a
// new owner claimed it) is left alone.
void drop(FrameSyncRecord& record) { compare_exchange(record.state, kSyncRecordActive, kSyncRecordFree); }

}  // namespace

bool SyncMembership::join(const ControlPage& page, int fd) {
    if (record_) return true;
    for (std::uint32_t i = 0; i < kFrameSyncRecords; ++i) {
        FrameSyncRecord& record = page.record(i);
        if (!compare_exchange(record.state, kSyncRecordFree, kSyncRecordClaiming)) continue;
        if (!lock_record(fd, i)) {
            // A live owner still holds it (its state was meddled with).
            compare_exchange(record.state, kSyncRecordClaiming, kSyncRecordFree);
            continue;
        }
        atomic_store(record.owner_pid, own_pid(), std::memory_order_relaxed);
        atomic_store(record.last_taken, std::uint64_t{0}, std::memory_order_relaxed);
        atomic_store(record.state, std::uint32_t{kSyncRecordActive}, std::memory_order_release);
        record_ = i;
        return true;
    }
    return false;
}

void SyncMembership::taken(const ControlPage& page, int fd, std::uint64_t frame_number) {
    if (record_ && !is_owner(page.record(*record_))) {
        unlock_record(fd, *record_);
        record_.reset();
    }
    if (!record_ && !join(page, fd)) return;
    atomic_store(page.record(*record_).last_taken, frame_number, std::memory_order_seq_cst);
    FrameSyncHeader& sync = page.sync();
    atomic_fetch_add(sync.taken_counter, std::uint32_t{1}, std::memory_order_seq_cst);
    // The sender sets sender_waiting before it reads taken_counter: either it
    // sees this frame taken, or this load sees it waiting.
    if (atomic_load(sync.sender_waiting, std::memory_order_seq_cst) != 0) futex_wake_shared(&sync.taken_counter);
}

void SyncMembership::leave(const ControlPage& page, int fd) {
    if (!record_) return;
    FrameSyncRecord& record = page.record(*record_);
    if (is_owner(record)) compare_exchange(record.state, kSyncRecordActive, kSyncRecordFree);
    unlock_record(fd, *record_);
    record_.reset();
    // A sender waiting for this receiver need not wait any longer.
    FrameSyncHeader& sync = page.sync();
    atomic_fetch_add(sync.taken_counter, std::uint32_t{1}, std::memory_order_seq_cst);
    if (atomic_load(sync.sender_waiting, std::memory_order_seq_cst) != 0) futex_wake_shared(&sync.taken_counter);
}

SyncWait wait_for_sync_receivers(const ControlPage& page, int fd, std::uint64_t frame_number,
                                 std::chrono::nanoseconds bound) {
    FrameSyncHeader& sync = page.sync();
    const Clock::time_point deadline = Clock::now() + bound;
    Clock::time_point next_liveness_check = Clock::now();  // at once: dead receivers go first
    bool waiting_flag_set = false;
    int spins = 0;
    SyncWait result;
    for (;;) {
        const bool check_liveness = Clock::now() >= next_liveness_check;
        if (check_liveness) next_liveness_check = Clock::now() + kLivenessSlice;
        // Read before the scan: a take after this read changes the word and
        // the wait below returns at once.
        const std::uint32_t counter = atomic_load(sync.taken_counter, std::memory_order_seq_cst);
        result = SyncWait{};
        for (std::uint32_t i = 0; i < kFrameSyncRecords; ++i) {
            FrameSyncRecord& record = page.record(i);
            const auto last_taken = active_record(record);
            if (!last_taken) continue;
            if (*last_taken >= frame_number) {
                ++result.receivers;
                continue;
            }
            if (check_liveness && !record_owner_alive(fd, i)) {
                drop(record);
                continue;
            }
            ++result.receivers;
            ++result.behind;
        }
        const Clock::time_point now = Clock::now();
        if (result.behind == 0 || now >= deadline) break;
        if (!waiting_flag_set) {
            // Announce the wait, then scan again before sleeping.
            atomic_store(sync.sender_waiting, std::uint32_t{1}, std::memory_order_seq_cst);
            waiting_flag_set = true;
            continue;
        }
        const auto slice = std::min<std::chrono::nanoseconds>(deadline - now, kLivenessSlice);
        const FutexWait outcome = futex_wait_shared(&sync.taken_counter, counter, slice);
        // A word that keeps changing under us, or a futex that fails, gets a
        // short sleep rather than a busy loop.
        if ((outcome == FutexWait::value_changed && ++spins > kSpinsBeforeBackoff) || outcome == FutexWait::failed) {
            std::this_thread::sleep_for(
                std::min<std::chrono::nanoseconds>(deadline - now, std::chrono::milliseconds(1)));
        }
    }
    if (waiting_flag_set) atomic_store(sync.sender_waiting, std::uint32_t{0}, std::memory_order_relaxed);
    return result;
}

std::uint32_t count_sync_receivers(const ControlPage& page, int fd) {
    std::uint32_t count = 0;
    for (std::uint32_t i = 0; i < kFrameSyncRecords; ++i) {
        FrameSyncRecord& record = page.record(i);
        if (!active_record(record)) continue;
        if (record_owner_alive(fd, i))
            ++count;
        else
            drop(record);
    }
    return count;
}

}  // namespace spout::shm
