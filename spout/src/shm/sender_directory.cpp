#include "shm/sender_directory.h"

#include <time.h>

#include <algorithm>
#include <iterator>

#include "shm/frame_segment.h"
#include "shm/frame_slots.h"
#include "shm/gpu_area.h"
#include "shm/registry.h"

namespace spout::shm {
namespace {

// Frames per second from the frames still in the slots: the span between the
// oldest and newest of them divided into the frames published in between.
double fps_from(SlotStamp* stamps, std::size_t count) {
    if (count < 2) return 0.0;
    std::sort(stamps, stamps + count, [](const SlotStamp& a, const SlotStamp& b) {
        return a.frame_number < b.frame_number;
    });
    const SlotStamp& oldest = stamps[0];
    const SlotStamp& newest = stamps[count - 1];
    if (newest.publish_time_ns <= oldest.publish_time_ns) return 0.0;
    const double frames = static_cast<double>(newest.frame_number - oldest.frame_number);
    return frames * 1e9 / static_cast<double>(newest.publish_time_ns - oldest.publish_time_ns);
}

SenderSummary summarise(const Registry& registry, const EntrySnapshot& entry) {
    SenderSummary summary;
    summary.name = std::string(entry.name_view());
    summary.geometry = entry.geometry;
    summary.pid = entry.owner.pid;
    if (auto segment = open_segment(registry, entry)) {
        const std::byte* image = segment->mapping.data();
        summary.frames_sent = newest_frame_number(image);
        SlotStamp stamps[layout::kMaxSlotCount];
        const std::size_t count = slot_stamps(image, segment->layout, stamps, std::size(stamps));
        for (std::size_t i = 0; i < count; ++i) {
            summary.newest_frame_time_ns = std::max(summary.newest_frame_time_ns, stamps[i].publish_time_ns);
        }
        summary.fps = fps_from(stamps, count);
        summary.gpu_sharing = read_gpu_offer(image, segment->layout).has_value();
    }
    return summary;
}

}  // namespace

std::vector<SenderSummary> list_senders() {
    std::vector<SenderSummary> senders;
    auto registry = Registry::current();
    if (!registry) return senders;
    auto held = registry->lock();
    if (!held) return senders;
    for (const auto& found : registry->live_entries(*held)) senders.push_back(summarise(*registry, found.entry));
    return senders;
}

std::optional<SenderSummary> find_sender(std::string_view name) {
    auto registry = Registry::current();
    if (!registry) return std::nullopt;
    auto held = registry->lock();
    if (!held) return std::nullopt;
    auto found = registry->find(*held, name);
    if (!found) return std::nullopt;
    return summarise(*registry, found->entry);
}

std::optional<SenderSummary> active_sender() {
    auto registry = Registry::current();
    if (!registry) return std::nullopt;
    auto held = registry->lock();
    if (!held) return std::nullopt;
    auto found = registry->most_recent(*held);
    if (!found) return std::nullopt;
    return summarise(*registry, found->entry);
}

std::int64_t monotonic_ns() {
    struct timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace spout::shm
