#include "shm/frame_sync.h"

#include <atomic>
#include <thread>

#include "shm/atomic_field.h"
#include "shm/futex.h"

namespace spout::shm {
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

bool is_owner(const FrameSyncRecord& record, const ProcessIdentity& self) {
    return atomic_load(record.state, std::memory_order_acquire) == kSyncRecordActive &&
           atomic_load(record.owner_pid, std::memory_order_relaxed) == self.pid &&
           atomic_load(record.owner_start_time, std::memory_order_relaxed) == self.start_time;
}

bool compare_exchange(std::uint32_t& field, std::uint32_t expected, std::uint32_t desired) {
    return std::atomic_ref<std::uint32_t>(field).compare_exchange_strong(expected, desired, std::memory_order_acq_rel);
}

struct RecordSnapshot {
    ProcessIdentity owner;
    std::uint64_t last_taken = 0;
};

std::optional<RecordSnapshot> active_record(const FrameSyncRecord& record) {
    if (atomic_load(record.state, std::memory_order_acquire) != kSyncRecordActive) return std::nullopt;
    return RecordSnapshot{{atomic_load(record.owner_pid, std::memory_order_relaxed),
                           atomic_load(record.owner_start_time, std::memory_order_relaxed)},
                          atomic_load(record.last_taken, std::memory_order_acquire)};
}

bool owner_alive(const RecordSnapshot& snapshot) {
    return snapshot.owner.pid > 0 && process_alive(snapshot.owner);
}

// Frees the record of an owner that ended; a record changed meanwhile (a
// new owner claimed it) is left alone.
void drop(FrameSyncRecord& record) { compare_exchange(record.state, kSyncRecordActive, kSyncRecordFree); }

}  // namespace

bool SyncMembership::join(const ControlPage& page, const ProcessIdentity& self) {
    if (record_) return true;
    for (std::uint32_t i = 0; i < kFrameSyncRecords; ++i) {
        FrameSyncRecord& record = page.record(i);
        if (!compare_exchange(record.state, kSyncRecordFree, kSyncRecordClaiming)) continue;
        atomic_store(record.owner_pid, self.pid, std::memory_order_relaxed);
        atomic_store(record.owner_start_time, self.start_time, std::memory_order_relaxed);
        atomic_store(record.last_taken, std::uint64_t{0}, std::memory_order_relaxed);
        atomic_store(record.state, std::uint32_t{kSyncRecordActive}, std::memory_order_release);
        record_ = i;
        return true;
    }
    return false;
}

void SyncMembership::taken(const ControlPage& page, const ProcessIdentity& self, std::uint64_t frame_number) {
    if (record_ && !is_owner(page.record(*record_), self)) record_.reset();
    if (!record_ && !join(page, self)) return;
    atomic_store(page.record(*record_).last_taken, frame_number, std::memory_order_seq_cst);
    FrameSyncHeader& sync = page.sync();
    atomic_fetch_add(sync.taken_counter, std::uint32_t{1}, std::memory_order_seq_cst);
    // The sender sets sender_waiting before it reads taken_counter: either it
    // sees this frame taken, or this load sees it waiting.
    if (atomic_load(sync.sender_waiting, std::memory_order_seq_cst) != 0) futex_wake_shared(&sync.taken_counter);
}

void SyncMembership::leave(const ControlPage& page, const ProcessIdentity& self) {
    if (!record_) return;
    FrameSyncRecord& record = page.record(*record_);
    if (is_owner(record, self)) compare_exchange(record.state, kSyncRecordActive, kSyncRecordFree);
    record_.reset();
    // A sender waiting for this receiver need not wait any longer.
    FrameSyncHeader& sync = page.sync();
    atomic_fetch_add(sync.taken_counter, std::uint32_t{1}, std::memory_order_seq_cst);
    if (atomic_load(sync.sender_waiting, std::memory_order_seq_cst) != 0) futex_wake_shared(&sync.taken_counter);
}

SyncWait wait_for_sync_receivers(const ControlPage& page, std::uint64_t frame_number, std::chrono::nanoseconds bound) {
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
            const auto snapshot = active_record(record);
            if (!snapshot) continue;
            if (snapshot->last_taken >= frame_number) {
                ++result.receivers;
                continue;
            }
            if (check_liveness && !owner_alive(*snapshot)) {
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
        if (outcome == FutexWait::value_changed && ++spins > kSpinsBeforeBackoff) {
            std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(deadline - now, std::chrono::milliseconds(1)));
        } else if (outcome == FutexWait::failed) {
            std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(deadline - now, std::chrono::milliseconds(1)));
        }
    }
    if (waiting_flag_set) atomic_store(sync.sender_waiting, std::uint32_t{0}, std::memory_order_relaxed);
    return result;
}

std::uint32_t count_sync_receivers(const ControlPage& page) {
    std::uint32_t count = 0;
    for (std::uint32_t i = 0; i < kFrameSyncRecords; ++i) {
        FrameSyncRecord& record = page.record(i);
        const auto snapshot = active_record(record);
        if (!snapshot) continue;
        if (owner_alive(*snapshot)) ++count;
        else drop(record);
    }
    return count;
}

}  // namespace spout::shm
