#include "shm/receiver_channel.h"

#include "shm/frame_segment.h"
#include "shm/frame_slots.h"
#include "shm/gpu_area.h"
#include "shm/process_watch.h"
#include "shm/registry.h"

namespace spout::shm {

struct ReceiverChannel::State {
    std::string followed;  // empty: the active sender
    std::shared_ptr<Registry> registry;
    // The registry generation the connection (or its absence) reflects.
    std::optional<std::uint64_t> seen_generation;

    // The connection, all set together.
    std::optional<FrameSegment> segment;
    ProcessWatch owner_watch;
    Sender sender;

    void disconnect() {
        segment.reset();
        owner_watch = ProcessWatch();
        sender = Sender{};
    }
};

ReceiverChannel::ReceiverChannel() : state_(std::make_unique<State>()) {}
ReceiverChannel::~ReceiverChannel() { release(); }

void ReceiverChannel::follow(std::string name) {
    state_->followed = std::move(name);
    release();
}

bool ReceiverChannel::refresh() {
    State& s = *state_;
    if (!s.registry) s.registry = Registry::current();
    if (!s.registry) return false;
    Registry& registry = *s.registry;

    const std::uint64_t generation = registry.generation();
    if (s.seen_generation == generation) {
        if (!s.segment) return false;
        if (!s.owner_watch.exited()) return true;  // the hot path: one poll, nothing else
    }

    // Something changed, or the sender died: look again under the lock. The
    // segment is mapped under the lock too, so that it cannot be unlinked
    // between the lookup and the open.
    auto held = registry.lock();
    if (!held) {
        s.disconnect();
        return false;
    }
    auto found = s.followed.empty() ? registry.most_recent(*held) : registry.find(*held, s.followed);
    // Reclaiming a dead entry bumps the generation: remember the final one.
    s.seen_generation = registry.generation();
    if (!found) {
        s.disconnect();
        return false;
    }
    const EntrySnapshot& entry = found->entry;
    const bool same_segment = s.segment && s.segment->layout.segment_id == entry.segment_id &&
                              s.segment->layout.owner == entry.owner && s.sender.name == entry.name_view();
    if (!same_segment) {
        s.disconnect();
        auto segment = open_segment(registry, entry);
        if (!segment) return false;
        s.segment = std::move(segment);
        s.owner_watch = ProcessWatch(entry.owner);
        s.sender = Sender{std::string(entry.name_view()), entry.geometry};
    }
    return !s.owner_watch.exited();
}

const ReceiverChannel::Sender* ReceiverChannel::sender() const {
    return state_->segment ? &state_->sender : nullptr;
}

std::uint64_t ReceiverChannel::newest_frame_number() const {
    const State& s = *state_;
    return s.segment ? shm::newest_frame_number(s.segment->mapping.data()) : 0;
}

std::optional<ReceiverChannel::FrameRead> ReceiverChannel::begin_read() const {
    const State& s = *state_;
    if (!s.segment) return std::nullopt;
    const auto read = begin_slot_read(s.segment->mapping.data(), s.segment->layout);
    if (!read) return std::nullopt;
    FrameRead frame;
    frame.pixels = slot_pixels(s.segment->mapping.data(), s.segment->layout, read->slot);
    frame.size_bytes = s.segment->layout.sizes.frame_bytes;
    frame.geometry = s.segment->layout.geometry;
    frame.frame_number = read->frame_number;
    frame.publish_time_ns = read->publish_time_ns;
    frame.slot = read->slot;
    frame.sequence = read->sequence;
    frame.pixels_written = slot_pixels_written(s.segment->mapping.data(), s.segment->layout, read->slot);
    frame.ring_written = slot_ring_written(s.segment->mapping.data(), s.segment->layout, read->slot);
    return frame;
}

bool ReceiverChannel::end_read(const FrameRead& read) const {
    const State& s = *state_;
    if (!s.segment) return false;
    // A read begun on another mapping (before a remap) is never whole.
    if (read.pixels != slot_pixels(s.segment->mapping.data(), s.segment->layout, read.slot)) return false;
    return end_slot_read(s.segment->mapping.data(), s.segment->layout, read.slot, read.sequence);
}

const std::byte* ReceiverChannel::segment_image() const {
    return state_->segment ? state_->segment->mapping.data() : nullptr;
}
const SegmentLayout* ReceiverChannel::segment_layout() const {
    return state_->segment ? &state_->segment->layout : nullptr;
}
std::int32_t ReceiverChannel::sender_pid() const { return state_->segment ? state_->segment->layout.owner.pid : 0; }

void ReceiverChannel::release() {
    if (!state_) return;
    state_->disconnect();
    state_->seen_generation.reset();
}

}  // namespace spout::shm
