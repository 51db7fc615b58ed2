// The reading side: follows one sender (by name, or the active one) and hands
// out its newest frame under a per-slot sequence check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "frame_geometry.h"
#include "shm/outcome.h"

namespace spout::shm {

struct SegmentLayout;

class ReceiverChannel {
public:
    ReceiverChannel();
    ~ReceiverChannel();  // release()

    ReceiverChannel(const ReceiverChannel&) = delete;
    ReceiverChannel& operator=(const ReceiverChannel&) = delete;

    // Follow the sender of this name only; an empty name follows the
    // active sender (the most recently registered live one). Drops the
    // current connection.
    void follow(std::string name);

    // Brings the connection up to date and reports whether a live sender is
    // connected. Finds the sender again when it went away and came back, and
    // remaps when it republished another geometry. Unchanged registry and a
    // live sender: no allocation, no open or map, one lock query. A sender
    // that died (even by SIGKILL) or called exec makes this return false and
    // unmaps its memory. A failure to open or map is tried again on the
    // next call. Why it returned false is in `outcome`.
    bool refresh(Outcome* outcome = nullptr);
    // True once after a refresh found the sender that was live at the one
    // before gone (withdrawn or dead); cleared by reading it, by a new live
    // connection and by release().
    bool take_lost();

    // The connected sender, as of the latest refresh(); null when none.
    struct Sender {
        std::string name;
        FrameGeometry geometry;
    };
    const Sender* sender() const;

    // Frame number of the newest published frame of the connected sender,
    // 0 when it has published none (or nothing is connected). Frame
    // numbers start at 1 and grow by one per published frame.
    std::uint64_t newest_frame_number() const;

    // Reading protocol: begin_read() gives the newest frame; copy the
    // pixels out; end_read() then says whether the slot stayed untouched
    // during the copy. A false end_read means the copy may be torn and must
    // not be delivered: call begin_read() again.
    struct FrameRead {
        const std::byte* pixels = nullptr;
        std::uint64_t size_bytes = 0;
        FrameGeometry geometry;
        std::uint64_t frame_number = 0;
        std::int64_t publish_time_ns = 0;  // CLOCK_MONOTONIC
        std::uint32_t slot = 0;
        std::uint64_t sequence = 0;
        // False when the sender put this frame into its GPU ring only: the
        // slot's bytes are an older frame's and must not be delivered.
        bool pixels_written = true;
        // True when the sender's GPU ring image of this slot holds the frame.
        bool ring_written = false;
    };
    std::optional<FrameRead> begin_read() const;
    bool end_read(const FrameRead& read) const;

    void release();

    // For the GPU path: the connected segment's image and layout, and the
    // pid of its sender (null / 0 when not connected).
    const std::byte* segment_image() const;
    const SegmentLayout* segment_layout() const;
    std::int32_t sender_pid() const;

    // ---- waiting and frame sync (frame_wait.h, frame_sync.h) ----
    // The connected segment's control object, mapped read-write on first
    // use (receivers write their waiter count and frame-sync record there,
    // through a read-write descriptor of it that they keep while connected;
    // the segment itself they can only read); null when nothing is
    // connected or it cannot be mapped. With segment_image(), a ControlPage.
    std::byte* control_page();
    // Takes, once per connection, the kernel lock under which this receiver
    // may count itself as a waiter of the segment (segment_control.h);
    // false when it cannot be had now, or nothing is connected.
    bool hold_waiter_lock();
    // Frame sync, off by default: while on, the receiver holds a record in
    // the sync table of each segment it connects to, and its sender waits
    // for it before publishing each frame.
    void set_frame_sync(bool enabled);
    bool frame_sync() const;
    // True while frame sync is on and this receiver holds a record in the
    // connected segment's sync table. A full table leaves it out (its sender
    // does not wait for it); it claims a record freed later with the next
    // frame it takes.
    bool in_frame_sync() const;
    // Tells a frame-sync sender that this receiver took the frame; nothing
    // when frame sync is off.
    void frame_taken(std::uint64_t frame_number);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace spout::shm
