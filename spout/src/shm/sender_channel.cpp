#include "shm/sender_channel.h"

#include <algorithm>
#include <optional>

#include "base/own_pid.h"
#include "shm/frame_segment.h"
#include "shm/frame_slots.h"
#include "shm/frame_sync.h"
#include "shm/gpu_area.h"
#include "shm/registry.h"
#include "shm/segment_control.h"
#include "shm/sender_directory.h"

namespace spout::shm {

using base::own_pid;

struct SenderChannel::State {
    std::string name;
    std::shared_ptr<Registry> registry;   // the one `claim` is in
    std::optional<FrameSegment> segment;  // set while registered
    Registry::Claim claim;
    std::int32_t owner_pid = 0;
    // Frame numbers keep growing across geometry changes and re-registration,
    // so that a receiver never sees a number repeat under one name.
    std::uint64_t frames_published = 0;
    // The number of the newest frame committed into the current segment (0:
    // none yet), which frame-sync receivers must have taken before the next.
    // Our own count, never read back from shared memory: receivers cannot
    // write the segment any more, but a value planted in memory they can
    // write would make every send wait out its whole bound.
    std::uint64_t newest_in_segment = 0;
    std::optional<std::uint32_t> slot_in_progress;
    std::chrono::nanoseconds frame_sync_bound = std::chrono::milliseconds(20);
    WaiterRecount waiter_recount;

    ControlPage control() const { return ControlPage(segment->mapping.data(), segment->control->mapping.data()); }
    int control_fd() const { return segment->control->fd.get(); }

    void drop_registration() {
        if (registry && claim.valid()) registry->withdraw(claim);
        claim = Registry::Claim();
        registry.reset();
    }
};

namespace {

std::byte* refuse(Outcome* outcome, SpoutStatus why, std::string detail = {}) {
    if (outcome) outcome->set(why, std::move(detail));
    return nullptr;
}

std::byte* refuse(Outcome* outcome, Outcome&& why) {
    if (outcome) *outcome = std::move(why);
    return nullptr;
}

}  // namespace

SenderChannel::SenderChannel(std::string name) : state_(std::make_unique<State>()) { state_->name = std::move(name); }

SenderChannel::~SenderChannel() { release(); }

bool SenderChannel::registered() const { return state_->segment.has_value(); }
bool SenderChannel::publishes(const FrameGeometry& geometry) const {
    return state_->segment && state_->segment->layout.geometry == geometry;
}
const std::string& SenderChannel::name() const { return state_->name; }
std::byte* SenderChannel::segment_image() { return state_->segment ? state_->segment->mapping.data() : nullptr; }
const SegmentLayout* SenderChannel::segment_layout() const {
    return state_->segment ? &state_->segment->layout : nullptr;
}
std::optional<std::uint32_t> SenderChannel::slot_in_progress() const { return state_->slot_in_progress; }
std::shared_ptr<const void> SenderChannel::keep_segment_mapped() const {
    return state_->segment ? state_->segment->mapping.keep_mapped() : nullptr;
}

std::byte* SenderChannel::begin_frame(const FrameGeometry& geometry, Outcome* outcome) {
    State& s = *state_;
    if (!valid_sender_name(s.name)) return refuse(outcome, sender_name_status(s.name));
    if (!frame_bytes(geometry)) return refuse(outcome, SpoutStatus::UnusableFrame, "the frame's size cannot be shared");

    if (s.segment && s.owner_pid != own_pid()) {
        // A forked child's copy: the registration belongs to the parent.
        s.slot_in_progress.reset();
        s.segment.reset();
        s.claim = Registry::Claim();
        s.registry.reset();
    }
    const bool intact = s.segment && s.registry && !s.registry->stale() && s.registry->holds(s.claim);
    if (intact && s.segment->layout.geometry == geometry) {
        // Hot path: the same segment, the next slot.
        if (!s.slot_in_progress) {
            const std::uint32_t slot = next_write_slot(s.segment->mapping.data(), s.segment->layout);
            begin_slot_write(s.segment->mapping.data(), slot);
            mark_slot_pixels(s.segment->mapping.data(), s.segment->layout, slot, true);
            mark_slot_ring(s.segment->mapping.data(), s.segment->layout, slot, false);
            s.slot_in_progress = slot;
        }
        if (outcome) outcome->set(SpoutStatus::Ok);
        return slot_pixels(s.segment->mapping.data(), s.segment->layout, *s.slot_in_progress);
    }

    // First frame, new geometry or a registration lost: a new segment, then
    // the entry. Nothing here waits for another process.
    Outcome why;
    if (!intact) s.drop_registration();
    std::optional<FrameSegment> segment;
    if (s.segment && s.segment->layout.geometry == geometry) {
        segment = std::move(s.segment);  // only the registration was lost
        s.segment.reset();
    } else {
        segment = create_segment(geometry, why);
        if (!segment) return refuse(outcome, std::move(why));
    }
    if (intact) {
        s.registry->update(s.claim, geometry, segment->ref());
    } else {
        auto registry = Registry::current(&why, true);
        if (!registry) return refuse(outcome, std::move(why));
        auto claim = registry->claim(s.name, geometry, segment->ref(), why);
        if (!claim) return refuse(outcome, std::move(why));
        s.registry = std::move(registry);
        s.claim = std::move(*claim);
        s.owner_pid = own_pid();
    }
    // Readers find the new segment through the entry; the old one goes
    // when its last reader lets go of it, and its waiters are woken to look
    // the sender up again.
    if (s.segment) {
        close_segment(s.segment->mapping.data());
        if (s.segment->offer) s.segment->offer->linger();
    }
    // Through the reference emplace returns: GCC 14 cannot follow the moved
    // optional and warns that its mapping may be uninitialised.
    const FrameSegment& current = s.segment.emplace(std::move(*segment));
    s.slot_in_progress.reset();
    s.newest_in_segment = 0;

    const std::uint32_t slot = next_write_slot(current.mapping.data(), current.layout);
    begin_slot_write(current.mapping.data(), slot);
    mark_slot_pixels(current.mapping.data(), current.layout, slot, true);
    mark_slot_ring(current.mapping.data(), current.layout, slot, false);
    s.slot_in_progress = slot;
    if (outcome) outcome->set(SpoutStatus::Ok);
    return slot_pixels(current.mapping.data(), current.layout, slot);
}

void SenderChannel::commit_frame() {
    State& s = *state_;
    if (!s.segment || !s.slot_in_progress) return;
    // The frame in the segment now is what frame-sync receivers must have
    // taken (0 on a fresh segment: nothing to wait for).
    const std::uint64_t previous = s.newest_in_segment;
    if (previous != 0) wait_for_sync_receivers(s.control(), s.control_fd(), previous, s.frame_sync_bound);
    commit_slot_write(s.segment->mapping.data(), *s.slot_in_progress, ++s.frames_published, monotonic_ns());
    s.newest_in_segment = s.frames_published;
    s.slot_in_progress.reset();
    wake_frame_waiters(s.control(), s.control_fd(), s.waiter_recount);
}

void SenderChannel::set_frame_sync_bound(std::chrono::nanoseconds bound) {
    state_->frame_sync_bound = std::max(bound, std::chrono::nanoseconds::zero());
}

std::uint32_t SenderChannel::frame_sync_receivers() const {
    const State& s = *state_;
    return s.segment ? count_sync_receivers(s.control(), s.control_fd()) : 0;
}

void SenderChannel::abandon_frame() {
    State& s = *state_;
    if (!s.segment || !s.slot_in_progress) return;
    abandon_slot_write(s.segment->mapping.data(), *s.slot_in_progress);
    s.slot_in_progress.reset();
}

void SenderChannel::release() {
    if (!state_) return;
    State& s = *state_;
    if (!s.segment) return;
    if (s.owner_pid != own_pid()) {
        // A forked child's copy: the registration belongs to the parent.
        s.segment.reset();
        s.slot_in_progress.reset();
        s.claim = Registry::Claim();
        s.registry.reset();
        return;
    }
    abandon_frame();
    s.drop_registration();
    // After the registry no longer names it: woken waiters find no sender.
    close_segment(s.segment->mapping.data());
    s.segment.reset();
}

}  // namespace spout::shm
