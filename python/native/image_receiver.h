// The receiving half of the package's native part: one library receiver
// that copies the newest frame of a sender into the caller's memory.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include <pybind11/pybind11.h>

#include "Spout.h"

namespace vemo_native {

// (width, height, gl_internal_format, frame_number, publish_time_ns)
using FrameTuple = std::tuple<unsigned int, unsigned int, unsigned int, std::uint64_t, std::int64_t>;

class ImageReceiver {
public:
    explicit ImageReceiver(const std::string& name);
    ~ImageReceiver();
    ImageReceiver(const ImageReceiver&) = delete;
    ImageReceiver& operator=(const ImageReceiver&) = delete;

    bool is_updated();
    std::optional<FrameTuple> frame_info();
    // Copies the newest frame into the buffer (top row first). Returns
    // whether it did, and the frame described (nothing when the library
    // described none, e.g. when there is no sender).
    std::tuple<bool, std::optional<FrameTuple>> receive(const pybind11::buffer& pixels, unsigned int layout);
    // Blocks, without the interpreter lock, until a frame newer than the
    // last one received exists, at most timeout_ms; returns the library's
    // FrameWait value. Python waits in short slices so that Ctrl-C works.
    int wait(unsigned int timeout_ms);
    // The same until the newest frame's number is not frame_number.
    int wait_after(std::uint64_t frame_number, unsigned int timeout_ms);
    // From any thread: the current (or next) wait returns Cancelled.
    void cancel_wait();
    void set_frame_sync(bool enabled);
    bool in_frame_sync();
    // The library's reason for the latest false return; empty after a success.
    std::string last_reason();
    void close();

private:
    Spout& open_spout();

    std::string name_;
    std::mutex mutex_;  // the library's object serves one thread at a time
    // Held by cancel_wait and by close while it swaps spout_: cancelling
    // must not wait for mutex_, which the wait being cancelled holds.
    std::mutex cancel_mutex_;
    std::unique_ptr<Spout> spout_;
};

void register_image_receiver(pybind11::module_& module);

}  // namespace vemo_native
