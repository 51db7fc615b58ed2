#include "shm/sender_channel.h"

#include <optional>

#include "shm/frame_segment.h"
#include "shm/frame_slots.h"
#include "shm/gpu_area.h"
#include "shm/registry.h"
#include "shm/sender_directory.h"
#include "shm/shared_object.h"

namespace spout::shm {

struct SenderChannel::State {
    std::string name;
    std::shared_ptr<Registry> registry;
    std::optional<FrameSegment> segment;  // set while registered
    std::uint32_t entry_index = 0;
    ProcessIdentity owner;
    // Frame numbers keep growing across geometry changes and re-registration,
    // so that a receiver never sees a number repeat under one name.
    std::uint64_t frames_published = 0;
    std::optional<std::uint32_t> slot_in_progress;
};

namespace {

void report(PublishStatus* status, PublishStatus outcome) {
    if (status) *status = outcome;
}

std::byte* refuse(PublishStatus* status, PublishStatus why) {
    report(status, why);
    return nullptr;
}

}  // namespace

SenderChannel::SenderChannel(std::string name) : state_(std::make_unique<State>()) {
    state_->name = std::move(name);
}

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

std::byte* SenderChannel::begin_frame(const FrameGeometry& geometry, PublishStatus* status) {
    State& s = *state_;
    if (!valid_sender_name(s.name)) return refuse(status, PublishStatus::name_invalid);
    if (!frame_bytes(geometry)) return refuse(status, PublishStatus::bad_geometry);

    if (s.segment && s.segment->layout.geometry == geometry) {
        // Hot path: the same segment, the next slot.
        if (!s.slot_in_progress) {
            const std::uint32_t slot = next_write_slot(s.segment->mapping.data(), s.segment->layout);
            begin_slot_write(s.segment->mapping.data(), slot);
            mark_slot_pixels(s.segment->mapping.data(), s.segment->layout, slot, true);
            mark_slot_ring(s.segment->mapping.data(), s.segment->layout, slot, false);
            s.slot_in_progress = slot;
        }
        report(status, PublishStatus::ok);
        return slot_pixels(s.segment->mapping.data(), s.segment->layout, *s.slot_in_progress);
    }

    // First frame or new geometry: a new segment, then the registry entry.
    if (!s.registry) s.registry = Registry::current();
    if (!s.registry) return refuse(status, PublishStatus::shm_failed);
    Registry& registry = *s.registry;
    const ProcessIdentity& self = this_process();

    // Creating the segment, entering it and dropping the old one happen in
    // one hold of the lock, so that a sender dying half-way leaves nothing
    // the next holder cannot recognise as garbage.
    auto held = registry.lock();
    if (!held) return refuse(status, PublishStatus::shm_failed);
    const bool republish = s.segment && registry.owns(*held, s.entry_index, s.name, s.owner);
    // Otherwise a first registration, or our entry was taken from us (a
    // corrupted registry reclaimed it): register afresh.
    if (!republish && registry.find(*held, s.name)) return refuse(status, PublishStatus::name_taken);

    auto segment = create_segment(registry, *held, geometry, self);
    if (!segment) return refuse(status, PublishStatus::shm_failed);
    if (republish) {
        registry.update(*held, s.entry_index, geometry, segment->layout.segment_id);
    } else {
        auto index = registry.add(*held, s.name, geometry, self, segment->layout.segment_id);
        if (!index) {
            unlink_shared(segment->object_name);
            return refuse(status, PublishStatus::shm_failed);
        }
        s.entry_index = *index;
        s.owner = self;
    }
    // Readers find the new segment through the entry; the old one goes.
    if (s.segment) unlink_shared(s.segment->object_name);
    held.reset();
    s.segment = std::move(segment);
    s.slot_in_progress.reset();

    const std::uint32_t slot = next_write_slot(s.segment->mapping.data(), s.segment->layout);
    begin_slot_write(s.segment->mapping.data(), slot);
    mark_slot_pixels(s.segment->mapping.data(), s.segment->layout, slot, true);
    mark_slot_ring(s.segment->mapping.data(), s.segment->layout, slot, false);
    s.slot_in_progress = slot;
    report(status, PublishStatus::ok);
    return slot_pixels(s.segment->mapping.data(), s.segment->layout, slot);
}

void SenderChannel::commit_frame() {
    State& s = *state_;
    if (!s.segment || !s.slot_in_progress) return;
    commit_slot_write(s.segment->mapping.data(), *s.slot_in_progress, ++s.frames_published, monotonic_ns());
    s.slot_in_progress.reset();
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
    if (s.owner != this_process()) {
        // A forked child's copy: the registration belongs to the parent.
        s.segment.reset();
        s.slot_in_progress.reset();
        return;
    }
    abandon_frame();
    if (s.registry) {
        if (auto held = s.registry->lock()) {
            if (s.registry->owns(*held, s.entry_index, s.name, s.owner)) s.registry->remove(*held, s.entry_index);
        }
    }
    unlink_shared(s.segment->object_name);
    s.segment.reset();
}

}  // namespace spout::shm
