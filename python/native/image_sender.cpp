/*
 * Wraps one library sender for Python with two ways to publish. send copies a caller's buffer as
 * the next frame. begin lends the next slot as a numpy array over shared memory, and finish,
 * driven by FrameBlock, publishes or drops it. mutex_ serialises every library call. slot_lent_ is
 * set by a successful begin and cleared by finish, and while it is set, send, close and another
 * begin raise.
 */
#include "image_sender.h"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "failure_reason.h"
#include "frame_block.h"
#include "pixel_buffer.h"
#include "pixel_layouts.h"

namespace py = pybind11;

namespace vemo_native {

namespace {

// Turns the integer from Python into a PixelLayout and raises ValueError for any value
// layout_from_int does not know.
PixelLayout checked_layout(unsigned int value) {
    const auto layout = layout_from_int(value);
    if (!layout) {
        throw py::value_error("unknown pixel layout " + std::to_string(value));
    }
    return *layout;
}

// Picks the numpy element type for one channel: 2-byte channels become float16, 4-byte channels
// float32, and any other size uint8.
py::dtype dtype_of(const LayoutShape& shape) {
    switch (shape.channel_bytes) {
        case 2:
            return py::dtype("float16");
        case 4:
            return py::dtype::of<float>();
        default:
            return py::dtype::of<std::uint8_t>();
    }
}

constexpr const char* kInsideFrame = " called inside this sender's frame() block";

// The base of a lent slot's array: it holds the library's token, so that the
// slot's memory stays mapped for as long as the array or any view of it
// lives, however long after the block the caller keeps one.
py::capsule memory_keeper(std::shared_ptr<const void> keep_alive) {
    // The shared_ptr is kept on the heap so the capsule can carry it as a plain pointer; the
    // capsule's destructor deletes it, which drops this reference to the token.
    auto token = std::make_unique<std::shared_ptr<const void>>(std::move(keep_alive));
    py::capsule keeper(token.get(), [](void* held) {
        std::unique_ptr<std::shared_ptr<const void>>(static_cast<std::shared_ptr<const void>*>(held));
    });
    token.release();  // the capsule owns it now
    return keeper;
}

}  // namespace

ImageSender::ImageSender(const std::string& name) : name_(name), spout_(std::make_unique<Spout>()) {
    spout_->SetSenderName(name_.c_str());
}

// The destructor uses release rather than close, so it neither checks slot_lent_ nor throws; a
// lent slot's array still keeps its memory through its keeper.
ImageSender::~ImageSender() { release(); }

Spout& ImageSender::open_spout() {
    if (!spout_) {
        throw py::value_error("the sender " + name_ + " is closed");
    }
    return *spout_;
}

void ImageSender::send(const py::buffer& pixels, unsigned int layout_value, unsigned int sync_timeout_ms) {
    const auto layout = checked_layout(layout_value);
    const py::buffer_info buffer = pixels.request();
    const PixelRows rows = rows_of(buffer, layout);
    bool sent = false;
    bool refused_argument = false;
    std::string reason;
    {
        // The library call runs without the interpreter lock, while slot_lent_ is read under
        // mutex_ so it agrees with begin and finish.
        py::gil_scoped_release unlocked;
        std::lock_guard lock(mutex_);
        Spout& spout = open_spout();
        // The throw leaves this scope first, so mutex_ unlocks and the interpreter lock returns
        // before the exception reaches pybind11.
        if (slot_lent_) throw std::runtime_error(std::string("send()") + kInsideFrame);
        sent = spout.SendImage(rows.top_row, rows.width, rows.height, layout, rows.row_stride, RowOrder::TopFirst,
                               sync_timeout_ms);
        // The reason and status are read while mutex_ is still held, before another call can
        // replace the library's last status. An InvalidArgument status becomes ValueError below
        // and anything else RuntimeError.
        if (!sent) {
            reason = failure_reason(spout);
            refused_argument = spout.GetLastStatus() == SpoutStatus::InvalidArgument;
        }
    }
    if (!sent) {
        const std::string message = "the library could not publish the frame of sender " + name_ + " (" + reason + ")";
        // What the caller asked for cannot be a frame (too large, say): the
        // argument's fault, as the package's own checks report theirs.
        if (refused_argument) throw py::value_error(message);
        throw std::runtime_error(message);
    }
}

py::array ImageSender::begin(unsigned int width, unsigned int height, PixelLayout layout) {
    ImageView view{};
    bool begun = false;
    bool refused_argument = false;
    std::string reason;
    {
        std::lock_guard lock(mutex_);
        Spout& spout = open_spout();
        if (slot_lent_) throw std::runtime_error("frame() blocks of one sender cannot nest");
        begun = spout.BeginImage(width, height, layout, view);
        if (!begun) {
            reason = failure_reason(spout);
            refused_argument = spout.GetLastStatus() == SpoutStatus::InvalidArgument;
        }
        // slot_lent_ follows begun, so a refused BeginImage leaves the sender free for send or
        // another begin.
        slot_lent_ = begun;
    }
    if (!begun) {
        const std::string message = "the library could not lend a frame slot to sender " + name_ + " (" + reason + ")";
        if (refused_argument) throw py::value_error(message);
        throw std::runtime_error(message);
    }
    // The array has shape (height, width, channels) with strides of row_stride, pixel bytes and
    // channel bytes; for example, 4-byte pixels of 1-byte channels with a 7680-byte row stride
    // give strides (7680, 4, 1).
    const LayoutShape shape = shape_of(view.layout);
    const auto channel = static_cast<py::ssize_t>(shape.channel_bytes);
    return py::array(dtype_of(shape),
                     std::vector<py::ssize_t>{view.height, view.width, static_cast<py::ssize_t>(shape.channels)},
                     std::vector<py::ssize_t>{view.row_stride, static_cast<py::ssize_t>(shape.pixel_bytes()), channel},
                     view.top_row, memory_keeper(std::move(view.keep_alive)));
}

void ImageSender::finish(bool publish, unsigned int sync_timeout_ms) {
    // Dropping a slot does not go through open_spout, so it does not raise when spout_ is already
    // gone; FrameBlock's destructor calls this path.
    if (!publish) {
        std::lock_guard lock(mutex_);
        slot_lent_ = false;
        if (spout_) spout_->AbortImage();
        return;
    }
    bool committed = false;
    std::string reason;
    {
        // Frame sync may wait for receivers: not with the interpreter lock.
        py::gil_scoped_release unlocked;
        std::lock_guard lock(mutex_);
        // slot_lent_ is cleared before the commit, so even a failed commit, always a RuntimeError,
        // leaves the sender free for the next frame.
        slot_lent_ = false;
        Spout& spout = open_spout();
        committed = spout.CommitImage(sync_timeout_ms);
        if (!committed) reason = failure_reason(spout);
    }
    if (!committed) {
        throw std::runtime_error("the library could not publish the frame of sender " + name_ + " (" + reason + ")");
    }
}

unsigned int ImageSender::frame_sync_receivers() {
    std::lock_guard lock(mutex_);
    return open_spout().GetFrameSyncReceivers();
}

void ImageSender::close() {
    std::lock_guard lock(mutex_);
    if (slot_lent_) throw std::runtime_error(std::string("close()") + kInsideFrame);
    if (spout_) {
        spout_->ReleaseSender();
        spout_.reset();
    }
}

// Does the same as close but skips the slot_lent_ check; it serves the destructor.
void ImageSender::release() {
    std::lock_guard lock(mutex_);
    if (spout_) {
        spout_->ReleaseSender();
        spout_.reset();
    }
}

void register_image_sender(py::module_& module) {
    py::class_<ImageSender>(module, "ImageSender")
        .def(py::init<const std::string&>(), py::arg("name"))
        .def("send", &ImageSender::send, py::arg("pixels"), py::arg("layout"),
             py::arg("sync_timeout_ms") = Spout::kDefaultFrameSyncTimeoutMs,
             "Publish a top-row-first image whose pixels are packed within each row.")
        .def(
            "frame",
            [](py::object self, unsigned int width, unsigned int height, unsigned int layout,
               unsigned int sync_timeout_ms, py::object keep) {
                // self becomes the block's owner, so the native sender lives as long as the block,
                // and checked_layout raises before any block exists.
                return FrameBlock(std::move(self), std::move(keep), width, height, checked_layout(layout),
                                  sync_timeout_ms);
            },
            py::arg("width"), py::arg("height"), py::arg("layout"), py::arg("sync_timeout_ms"), py::arg("keep"),
            "A with block lending the next frame slot as a writable array, top row first.")
        .def("frame_sync_receivers", &ImageSender::frame_sync_receivers,
             "Live receivers in the sender's frame-sync set.")
        .def("close", &ImageSender::close, "Withdraw the sender; safe to call again, refused inside a frame() block.");
}

}  // namespace vemo_native
