// The publishing side of one named sender in shared memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "frame_geometry.h"

namespace spout::shm {

struct SegmentLayout;

enum class PublishStatus {
    ok,
    name_invalid,   // empty, or longer than 255 bytes
    name_taken,     // another live sender holds the name
    shm_failed,     // the registry or a frame segment could not be created or mapped
    bad_geometry,   // frame_bytes() refused it
};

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
    // sender; a geometry change republishes it. On failure returns nullptr
    // with the status set, and whatever was published before stays intact.
    // The hot path (same geometry as the last frame) allocates nothing,
    // opens and maps nothing and takes no registry lock.
    std::byte* begin_frame(const FrameGeometry& geometry, PublishStatus* status = nullptr);
    // Publishes the frame begun last: gives it the next frame number and
    // the publication time (CLOCK_MONOTONIC).
    void commit_frame();
    // The frame begun last is not published (its slot is free again).
    void abandon_frame();

    // Withdraws the sender from the registry and unlinks its segment.
    // Idempotent; a later begin_frame registers it again.
    void release();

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

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace spout::shm
