/*
 * Wraps one lend-and-publish cycle of an ImageSender as a Python context manager. enter asks the
 * sender for a slot and keeps its array. exit, or the destructor when exit never ran, makes that
 * array read-only and has the sender finish, publishing only when no exception ended the block.
 */
#include "frame_block.h"

#include <stdexcept>
#include <utility>

#include "image_sender.h"

namespace py = pybind11;

namespace vemo_native {

FrameBlock::FrameBlock(py::object sender, py::object keep, unsigned int width, unsigned int height, PixelLayout layout,
                       unsigned int sync_timeout_ms)
    : owner_(std::move(sender)),
      keep_(std::move(keep)),
      sender_(owner_.cast<ImageSender&>()),
      width_(width),
      height_(height),
      layout_(layout),
      sync_timeout_ms_(sync_timeout_ms) {}

FrameBlock::~FrameBlock() {
    // If image_ is still set here, the block was entered but never left, so the slot is dropped
    // with no sync wait.
    if (!image_) return;
    py::detail::array_proxy(image_.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
    sender_.finish(false, 0);
}

py::array FrameBlock::enter() {
    if (entered_) {
        throw std::runtime_error("a frame() block is entered once");
    }
    // entered_ is set only once begin returns, so a refused begin leaves the block enterable
    // again.
    py::array image = sender_.begin(width_, height_, layout_);
    entered_ = true;
    image_ = image;
    return image;
}

void FrameBlock::exit(const py::object& exception_type) {
    if (!image_) return;
    // image_ is emptied before finish runs, so a finish that throws leaves nothing for the
    // destructor to finish a second time.
    const auto image = std::exchange(image_, py::object());
    py::detail::array_proxy(image.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
    sender_.finish(exception_type.is_none(), sync_timeout_ms_);
}

void register_frame_block(py::module_& module) {
    py::class_<FrameBlock>(module, "FrameBlock",
                           "A with block around one frame slot: published when the block ends, "
                           "dropped when it raises.")
        .def("__enter__", &FrameBlock::enter)
        .def(
            "__exit__",
            [](FrameBlock& block, const py::object& kind, const py::object&, const py::object&) { block.exit(kind); },
            py::arg("kind"), py::arg("error"), py::arg("traceback"));
}

}  // namespace vemo_native
