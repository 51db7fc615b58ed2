#include "shm/receiver_channel.h"

#include <utility>

#include "shm/frame_segment.h"
#include "shm/frame_slots.h"
#include "shm/frame_sync.h"
#include "shm/gpu_area.h"
#include "shm/registry.h"
#include "shm/segment_control.h"

namespace spout::shm {
namespace {

constexpr int kConnectAttempts = 8;

}  // namespace

struct ReceiverChannel::State {
    std::string followed;  // empty: the active sender
    std::shared_ptr<Registry> registry;
    // The registry generation the connection (or its absence) reflects;
    // unset after a failure that may pass, so that the next call tries again.
    std::optional<std::uint64_t> seen_generation;

    // The connection, all set together.
    std::optional<FrameSegment> segment;
    std::uint32_t entry_index = 0;
    Sender sender;
    // The segment's control object, read-write, once waiting or frame sync
    // needed it; and this receiver's frame-sync record in it.
    std::optional<ControlMapping> control;
    bool frame_sync = false;
    SyncMembership sync;
    // Whether the latest refresh found the sender live, and whether a live
    // sender has since gone without anyone having been told (take_lost).
    bool was_live = false;
    bool lost = false;

    bool refresh_connection(Outcome& why);

    std::byte* control_page() {
        if (!control && segment) {
            control = map_control_page(segment->handed_control.get(), segment->control_inode);
        }
        return control ? control->mapping.data() : nullptr;
    }
    ControlPage page() const { return ControlPage(segment->mapping.data(), control->mapping.data()); }
    void join_sync() {
        if (control_page()) sync.join(page(), control->fd.get());
    }
    void leave_sync() {
        if (control && segment) sync.leave(page(), control->fd.get());
    }

    void disconnect() {
        leave_sync();
        control.reset();
        segment.reset();
        sender = Sender{};
    }
};

ReceiverChannel::ReceiverChannel() : state_(std::make_unique<State>()) {}
ReceiverChannel::~ReceiverChannel() { release(); }

void ReceiverChannel::follow(std::string name) {
    state_->followed = std::move(name);
    release();
}

bool ReceiverChannel::refresh(Outcome* outcome) {
    State& s = *state_;
    Outcome local;
    const bool live = s.refresh_connection(outcome ? *outcome : local);
    // A wait begun after another call noticed the loss still reports it.
    if (s.was_live && !live) s.lost = true;
    if (live) s.lost = false;
    s.was_live = live;
    return live;
}

bool ReceiverChannel::take_lost() { return std::exchange(state_->lost, false); }

bool ReceiverChannel::State::refresh_connection(Outcome& why) {
    State& s = *this;
    why.set(SpoutStatus::Ok);
    if (s.registry && s.seen_generation == s.registry->generation()) {
        if (s.segment && s.registry->owner_alive(s.entry_index)) return true;  // the hot path
        if (!s.segment && !s.registry->stale()) {
            why.set(SpoutStatus::NoSender);
            return false;
        }
    }

    // Something changed, the sender died, or the registry went stale: look
    // again. Nothing here waits for another process.
    const auto no_sender = [&] {
        why.set(SpoutStatus::NoSender,
                s.followed.empty() ? "no live sender" : "no live sender is called '" + s.followed + "'");
    };
    auto registry = Registry::current(&why);
    if (!registry) {
        // Nobody has sent in this namespace yet (receiving makes no
        // registry): the same answer an empty registry gives, naming the
        // sender asked for.
        if (why.status == SpoutStatus::NoSender) no_sender();
        s.disconnect();
        s.registry.reset();
        s.seen_generation.reset();
        return false;
    }
    if (registry != s.registry) {
        s.disconnect();
        s.registry = registry;
    }
    // A sender that republishes while we open its segment has closed the
    // descriptor we were told about: look again, a few times, when the
    // registry moved on meanwhile.
    for (int attempt = 0;; ++attempt) {
        const std::uint64_t generation = registry->generation();
        auto found = s.followed.empty() ? registry->most_recent() : registry->find(s.followed);
        if (!found) {
            s.disconnect();
            s.seen_generation = generation;
            no_sender();
            return false;
        }
        const EntrySnapshot& entry = found->entry;
        const bool same_segment =
            s.segment && s.segment->layout.segment_id == entry.segment_id && s.sender.name == entry.name_view();
        if (!same_segment) {
            s.disconnect();
            auto segment = open_segment(entry, why);
            if (!segment) {
                s.seen_generation.reset();
                if (attempt < kConnectAttempts && registry->generation() != generation) continue;
                return false;
            }
            s.segment = std::move(segment);
            s.sender = Sender{std::string(entry.name_view()), entry.geometry};
            if (s.frame_sync) s.join_sync();
        }
        s.entry_index = found->index;
        s.seen_generation = generation;
        why.set(SpoutStatus::Ok);
        return true;
    }
}

const ReceiverChannel::Sender* ReceiverChannel::sender() const { return state_->segment ? &state_->sender : nullptr; }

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
std::int32_t ReceiverChannel::sender_pid() const { return state_->segment ? state_->segment->layout.owner_pid : 0; }

std::byte* ReceiverChannel::control_page() { return state_->control_page(); }

bool ReceiverChannel::hold_waiter_lock() {
    State& s = *state_;
    if (!s.control_page()) return false;
    if (!s.control->holds_waiter_lock) s.control->holds_waiter_lock = lock_as_waiter(s.control->fd.get());
    return s.control->holds_waiter_lock;
}

void ReceiverChannel::set_frame_sync(bool enabled) {
    State& s = *state_;
    if (s.frame_sync == enabled) return;
    s.frame_sync = enabled;
    if (enabled)
        s.join_sync();
    else
        s.leave_sync();
}

bool ReceiverChannel::frame_sync() const { return state_->frame_sync; }

bool ReceiverChannel::in_frame_sync() const { return state_->frame_sync && state_->segment && state_->sync.joined(); }

void ReceiverChannel::frame_taken(std::uint64_t frame_number) {
    State& s = *state_;
    if (!s.frame_sync) return;
    if (s.control_page()) s.sync.taken(s.page(), s.control->fd.get(), frame_number);
}

void ReceiverChannel::release() {
    if (!state_) return;
    state_->disconnect();
    state_->seen_generation.reset();
    state_->was_live = state_->lost = false;
}

}  // namespace spout::shm
