/*
 * Answers questions about live senders by reading the current registry and summarising entries.
 * Each summary copies the entry's name, geometry and owner pid, then opens the sender's frame
 * segment if possible and reads the newest frame number, the slot timestamps and whether a GPU
 * offer is present. list_senders, find_sender and active_sender each get the registry from
 * Registry::current, pick entries from it, and pass them through summarise. In list_senders and
 * find_sender a missing registry counts as no sender rather than as a failure.
 */
#include "shm/sender_directory.h"

#include <time.h>

#include <algorithm>
#include <iterator>

#include "shm/frame_segment.h"
#include "shm/frame_slots.h"
#include "shm/gpu_area.h"
#include "shm/registry.h"
#include "spout_c.h"

namespace spout::shm {
namespace {

// Frames per second from the frames still in the slots: the span between the
// oldest and newest of them divided into the frames published in between.
double fps_from(SlotStamp* stamps, std::size_t count) {
    // With fewer than two stamps there is no span to measure, so the rate is 0.
    if (count < 2) return 0.0;
    // Sorting by frame number, not by time, puts the oldest and newest frames at the ends; the
    // slots hold them in no set order.
    std::sort(stamps, stamps + count,
              [](const SlotStamp& a, const SlotStamp& b) { return a.frame_number < b.frame_number; });
    const SlotStamp& oldest = stamps[0];
    const SlotStamp& newest = stamps[count - 1];
    // A span of zero or a newer frame stamped earlier gives 0 rather than a division by zero or a
    // negative rate.
    if (newest.publish_time_ns <= oldest.publish_time_ns) return 0.0;
    // Example: oldest frame 10 at 1.0 s and newest frame 14 at 2.0 s give 4 frames over 1.0 s,
    // counting frames published in between even if their slots were overwritten.
    const double frames = static_cast<double>(newest.frame_number - oldest.frame_number);
    return spout_frames_per_second(frames, static_cast<double>(newest.publish_time_ns - oldest.publish_time_ns) / 1e9);
}

SenderSummary summarise(const EntrySnapshot& entry) {
    SenderSummary summary;
    summary.name = std::string(entry.name_view());
    summary.geometry = entry.geometry;
    summary.pid = entry.owner_pid;
    // The open failure is dropped on purpose, so the summary keeps its zero frame figures, fps and
    // GPU flag.
    Outcome ignored;  // a sender whose frames cannot be opened from here is listed without figures
    if (auto segment = open_segment(entry, ignored)) {
        const std::byte* image = segment->mapping.data();
        summary.frames_sent = newest_frame_number(image);
        // Sized for the largest slot count, so every slot of any valid segment fits.
        SlotStamp stamps[layout::kMaxSlotCount];
        const std::size_t count = slot_stamps(image, segment->layout, stamps, std::size(stamps));
        for (std::size_t i = 0; i < count; ++i) {
            // The newest publication time is the largest stamp across the slots, and stays 0 when
            // no slot holds a frame.
            summary.newest_frame_time_ns = std::max(summary.newest_frame_time_ns, stamps[i].publish_time_ns);
        }
        summary.fps = fps_from(stamps, count);
        summary.gpu_sharing = read_gpu_offer(image, segment->layout).has_value();
    }
    return summary;
}

}  // namespace

std::vector<SenderSummary> list_senders(Outcome* outcome) {
    std::vector<SenderSummary> senders;
    Outcome why;
    auto registry = Registry::current(&why);
    // No registry yet is no sender, not a failure.
    if (!registry && why.status != SpoutStatus::NoSender && outcome) *outcome = std::move(why);
    if (!registry) return senders;
    // Only live entries are summarised, in the order live_entries yields them.
    for (const auto& found : registry->live_entries()) senders.push_back(summarise(found.entry));
    return senders;
}

std::optional<SenderSummary> find_sender(std::string_view name, Outcome* outcome) {
    auto registry = Registry::current(outcome);
    // No registry yet (looking makes none) is no such sender, as below.
    auto found = registry ? registry->find(name) : std::nullopt;
    // A missing registry returns its own failure unless that failure is NoSender, which falls
    // through to the no-such-sender message below.
    if (!registry && outcome && outcome->status != SpoutStatus::NoSender) return std::nullopt;
    if (!found) {
        // This replaces any outcome Registry::current set, so the caller always sees the name it
        // asked for.
        if (outcome) outcome->set(SpoutStatus::NoSender, "no live sender is called '" + std::string(name) + "'");
        return std::nullopt;
    }
    return summarise(found->entry);
}

std::optional<SenderSummary> active_sender(Outcome* outcome) {
    auto registry = Registry::current(outcome);
    if (!registry) return std::nullopt;
    // most_recent picks among live entries only; an empty registry gives NoSender.
    auto found = registry->most_recent();
    if (!found) {
        if (outcome) outcome->set(SpoutStatus::NoSender, "no live sender");
        return std::nullopt;
    }
    return summarise(found->entry);
}

std::int64_t monotonic_ns() {
    struct timespec now = {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // Example: 2 s and 5 ns give 2'000'000'005; the 64-bit product keeps tv_sec from overflowing.
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace spout::shm
