// The publishing side of one named sender in shared memory.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "frame_geometry.h"
#include "shm/outcome.h"

namespace spout::shm {

struct SegmentLayout;

class SenderChannel {
public:
    // Touches no shared memory: the sender registers on the first
    // begin_frame that succeeds.
    explicit SenderChannel(std::string name);
    ~SenderChannel();  // release()

    SenderChannel(const SenderChannel&) = delete;
    SenderChannel& operator=(const SenderChannel&) = delete;

    // Writable memory for the next frame (frame_bytes(geometry) bytes, in a
    // slot that no reader is being handed). The first call registers the
    // sender; a geometry change republishes it; a registration that was
    // taken away (the registry file removed, replaced or spoilt, the entry
    // overwritten) is made again. On failure returns nullptr with the reason
    // in `outcome`, and whatever was published before stays intact.
    // The hot path (same geometry, registration intact) allocates nothing,
    // opens and maps nothing: one fstat and a few loads.
    std::byte* begin_frame(const FrameGeometry& geometry, Outcome* outcome = nullptr);
    // Publishes the frame begun last: gives it the next frame number and
    // the publication time (CLOCK_MONOTONIC). With frame-sync receivers
    // connected it first waits, at most the frame-sync bound, until each
    // has taken the previous frame; then it wakes the receivers waiting.
    void commit_frame();
    // The frame begun last is not published (its slot is free again).
    void abandon_frame();

    // Withdraws the sender from the registry and gives back its segment.
    // Idempotent; a later begin_frame registers it again.
    void release();

    // The longest commit_frame waits for frame-sync receivers.
    void set_frame_sync_bound(std::chrono::nanoseconds bound);
    // Frame-sync receivers of the current segment whose process lives.
    std::uint32_t frame_sync_receivers() const;

    bool registered() const;
    // True when begin_frame with this geometry would hand out a slot of the
    // segment already announced: registered, with frames of this geometry.
    bool publishes(const FrameGeometry& geometry) const;
    const std::string& name() const;

    // For the GPU path, which shares the segment's seqlock and first page:
    // the segment image and layout while registered (null otherwise), and
    // the slot of the frame begun last.
    std::byte* segment_image();
    const SegmentLayout* segment_layout() const;
    std::optional<std::uint32_t> slot_in_progress() const;
    // Keeps the current segment mapped while the token lives, through
    // geometry changes and release (Mapping::keep_mapped); null while
    // unregistered.
    std::shared_ptr<const void> keep_segment_mapped() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace spout::shm
