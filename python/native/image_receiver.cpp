/*
 * Wraps one library receiver for Python and serialises every call on it with mutex_, dropping the
 * interpreter lock around the calls that copy or wait. receive checks the caller's buffer against
 * a layout, copies the newest frame into it and reports what the library described. cancel_wait
 * has its own mutex so it can reach a wait that holds mutex_. close cancels first, then drops the
 * library object, after which open_spout raises ValueError.
 */
#include "image_receiver.h"

#include "failure_reason.h"

#include <pybind11/stl.h>

#include "pixel_buffer.h"
#include "pixel_layouts.h"

namespace py = pybind11;

namespace vemo_native {

namespace {

FrameTuple as_tuple(const FrameInfo& info) {
    return {info.width, info.height, info.gl_internal_format, info.frame_number, info.publish_time_ns};
}

}  // namespace

ImageReceiver::ImageReceiver(const std::string& name) : name_(name), spout_(std::make_unique<Spout>()) {
    // Without a name the library follows the active sender.
    if (!name_.empty()) {
        spout_->SetReceiverName(name_.c_str());
    }
}

// The destructor goes through close, so a pending wait is cancelled before the library object is
// released.
ImageReceiver::~ImageReceiver() { close(); }

Spout& ImageReceiver::open_spout() {
    if (!spout_) {
        throw py::value_error("the receiver is closed");
    }
    return *spout_;
}

bool ImageReceiver::is_updated() {
    std::lock_guard lock(mutex_);
    return open_spout().IsUpdated();
}

std::optional<FrameTuple> ImageReceiver::frame_info() {
    FrameInfo info{};
    std::lock_guard lock(mutex_);
    // Python gets None when the library has no frame to describe.
    if (!open_spout().GetFrameInfo(info)) {
        return std::nullopt;
    }
    return as_tuple(info);
}

std::tuple<bool, std::optional<FrameTuple>> ImageReceiver::receive(const py::buffer& pixels,
                                                                   unsigned int layout_value) {
    const auto layout = layout_from_int(layout_value);
    if (!layout) {
        throw py::value_error("unknown pixel layout " + std::to_string(layout_value));
    }
    // The buffer is requested writable, so a read-only array is refused here before any copy.
    const py::buffer_info buffer = pixels.request(/*writable=*/true);
    // rows_of refuses shapes, item sizes and strides that would let the copy run outside the
    // buffer.
    const PixelRows rows = rows_of(buffer, *layout);
    // info starts zeroed, so when ReceiveImage describes nothing its width and height stay 0 and
    // the check below yields None.
    FrameInfo info{};
    bool received = false;
    {
        // The copy and the wait for mutex_ both run without the interpreter lock, so other Python
        // threads keep running meanwhile.
        py::gil_scoped_release unlocked;
        std::lock_guard lock(mutex_);
        Spout& spout = open_spout();
        received = spout.ReceiveImage(rows.top_row, rows.width, rows.height, *layout, rows.row_stride,
                                      RowOrder::TopFirst, &info);
    }
    // A frame always has a size; none means the library described nothing.
    std::optional<FrameTuple> described;
    if (info.width != 0 && info.height != 0) {
        described = as_tuple(info);
    }
    return {received, described};
}

std::string ImageReceiver::last_reason() {
    std::lock_guard lock(mutex_);
    // This does not raise after close: with no library object there is no reason, so the result is
    // an empty string.
    return spout_ ? failure_reason(*spout_) : std::string();
}

int ImageReceiver::wait(unsigned int timeout_ms) {
    py::gil_scoped_release unlocked;
    std::lock_guard lock(mutex_);
    return static_cast<int>(open_spout().WaitForFrame(timeout_ms));
}

int ImageReceiver::wait_after(std::uint64_t frame_number, unsigned int timeout_ms) {
    py::gil_scoped_release unlocked;
    std::lock_guard lock(mutex_);
    return static_cast<int>(open_spout().WaitForFrameAfter(frame_number, timeout_ms));
}

void ImageReceiver::cancel_wait() {
    // Holding cancel_mutex_ keeps close from resetting spout_ between the null check and
    // CancelWait.
    std::lock_guard lock(cancel_mutex_);
    if (spout_) {
        spout_->CancelWait();
    }
}

void ImageReceiver::set_frame_sync(bool enabled) {
    std::lock_guard lock(mutex_);
    open_spout().SetFrameSync(enabled);
}

bool ImageReceiver::in_frame_sync() {
    std::lock_guard lock(mutex_);
    return open_spout().IsFrameSynced();
}

void ImageReceiver::close() {
    cancel_wait();  // a wait in another thread would hold mutex_ for its slice
    py::gil_scoped_release unlocked;
    // The locks are taken in the order mutex_ then cancel_mutex_, and cancel_wait takes only the
    // second, so the two cannot deadlock.
    std::lock_guard lock(mutex_);
    std::lock_guard cancel_lock(cancel_mutex_);
    // A second close finds spout_ null and does nothing.
    if (spout_) {
        spout_->ReleaseReceiver();
        spout_.reset();
    }
}

void register_image_receiver(py::module_& module) {
    py::class_<ImageReceiver>(module, "ImageReceiver")
        .def(py::init<const std::string&>(), py::arg("name"))
        .def("is_updated", &ImageReceiver::is_updated,
             "Whether the sender has a frame newer than the last one received.")
        .def("frame_info", &ImageReceiver::frame_info,
             "(width, height, gl_internal_format, frame_number, publish_time_ns) of the newest frame.")
        .def("receive", &ImageReceiver::receive, py::arg("pixels"), py::arg("layout"),
             "Copy the newest frame into a top-row-first buffer; (received, frame description).")
        .def("wait", &ImageReceiver::wait, py::arg("timeout_ms"),
             "Block until a frame newer than the last one received exists; a FrameWait value.")
        .def("wait_after", &ImageReceiver::wait_after, py::arg("frame_number"), py::arg("timeout_ms"),
             "Block until the newest frame's number is not frame_number; a FrameWait value.")
        .def("cancel_wait", &ImageReceiver::cancel_wait, "Make the current or next wait return CANCELLED.")
        .def("set_frame_sync", &ImageReceiver::set_frame_sync, py::arg("enabled"),
             "Ask the sender to wait for this receiver before each frame.")
        .def("in_frame_sync", &ImageReceiver::in_frame_sync,
             "Whether the sender waits for this receiver now (false beyond the 32 it waits for).")
        .def("last_reason", &ImageReceiver::last_reason,
             "Why the latest call found or copied nothing: the library's status text and detail, '' after a success.")
        .def("close", &ImageReceiver::close, "Disconnect; safe to call again.");
}

}  // namespace vemo_native
