/*
 * Wraps one library receiver for Python. Each call takes mutex_, so one thread at a time uses the
 * object, and open_spout turns a closed receiver into ValueError. wait releases the interpreter
 * lock and holds mutex_ for the whole wait. For that reason cancel_wait takes only cancel_mutex_
 * to reach CancelWait, the one library call another thread may make. close cancels first, then
 * takes both locks to release and destroy the object. After that every call except cancel_wait and
 * close raises.
 */
#include "texture_receiver.h"

#include <pybind11/stl.h>

#include "vemo/texture_receive.h"

namespace py = pybind11;

namespace vemo_native {

TextureReceiver::TextureReceiver(const std::string& name) : name_(name), spout_(std::make_unique<Spout>()) {
    // With an empty name the library object follows the active sender.
    if (!name_.empty()) {
        spout_->SetReceiverName(name_.c_str());
    }
}

// The library receiver is released even when Python never calls close.
TextureReceiver::~TextureReceiver() { close(); }

Spout& TextureReceiver::open_spout() {
    // spout_ is null only after close.
    if (!spout_) {
        throw py::value_error("the receiver is closed");
    }
    return *spout_;
}

std::optional<std::tuple<unsigned int, unsigned int>> TextureReceiver::receive_texture(unsigned int texture_id) {
    // Keeps the interpreter lock: the caller's OpenGL context is current on
    // this thread, and the upload is short.
    std::lock_guard lock(mutex_);
    const vemo::TextureReceipt receipt = vemo::receive_into_texture(open_spout(), texture_id);
    // No frame to take gives None rather than an exception.
    if (!receipt.received) {
        return std::nullopt;
    }
    return std::tuple{receipt.sender_width, receipt.sender_height};
}

bool TextureReceiver::is_updated() {
    std::lock_guard lock(mutex_);
    return open_spout().IsUpdated();
}

int TextureReceiver::wait(unsigned int timeout_ms) {
    // The interpreter lock is released before mutex_ is taken, so other Python threads run during
    // the wait, including one calling cancel_wait.
    py::gil_scoped_release unlocked;
    std::lock_guard lock(mutex_);
    // The FrameWait's number: 0 NewFrame, 1 Timeout, 2 SenderGone, 3 Cancelled, 4 Error.
    return static_cast<int>(open_spout().WaitForFrame(timeout_ms));
}

void TextureReceiver::cancel_wait() {
    // close holds cancel_mutex_ while it destroys spout_, so this call never reaches a destroyed
    // object.
    std::lock_guard lock(cancel_mutex_);
    if (spout_) {
        spout_->CancelWait();
    }
}

void TextureReceiver::set_frame_sync(bool enabled) {
    std::lock_guard lock(mutex_);
    open_spout().SetFrameSync(enabled);
}

bool TextureReceiver::in_frame_sync() {
    std::lock_guard lock(mutex_);
    return open_spout().IsFrameSynced();
}

std::optional<std::string> TextureReceiver::sender_name() {
    std::lock_guard lock(mutex_);
    const char* name = open_spout().GetSenderName();
    return name ? std::optional<std::string>(name) : std::nullopt;
}

std::tuple<unsigned int, unsigned int> TextureReceiver::sender_size() {
    std::lock_guard lock(mutex_);
    Spout& spout = open_spout();
    return {spout.GetSenderWidth(), spout.GetSenderHeight()};
}

void TextureReceiver::close() {
    // Runs before mutex_ is taken, so a running wait returns and frees mutex_. If a wait begins
    // only afterwards, the library returns Cancelled at once for it, so close still gets the lock.
    cancel_wait();
    py::gil_scoped_release unlocked;
    std::lock_guard lock(mutex_);
    // The order is mutex_ then cancel_mutex_. cancel_wait takes only the second, so the two cannot
    // wait on each other.
    std::lock_guard cancel_lock(cancel_mutex_);
    if (spout_) {
        spout_->ReleaseReceiver();
        // spout_ is null from here on, so a second close does nothing.
        spout_.reset();
    }
}

// The name argument is required but may be empty.
void register_texture_receiver(py::module_& module) {
    py::class_<TextureReceiver>(module, "TextureReceiver")
        .def(py::init<const std::string&>(), py::arg("name"))
        .def("receive_texture", &TextureReceiver::receive_texture, py::arg("texture_id"),
             "Upload the newest frame into the texture; (width, height), or None without a frame.")
        .def("is_updated", &TextureReceiver::is_updated,
             "Whether the sender has a frame newer than the last one received.")
        .def("wait", &TextureReceiver::wait, py::arg("timeout_ms"),
             "Block until a frame newer than the last one received exists; a FrameWait value.")
        .def("cancel_wait", &TextureReceiver::cancel_wait, "Make the current or next wait return CANCELLED.")
        .def("set_frame_sync", &TextureReceiver::set_frame_sync, py::arg("enabled"),
             "Ask the sender to wait for this receiver before each frame.")
        .def("in_frame_sync", &TextureReceiver::in_frame_sync,
             "Whether the sender waits for this receiver now (false beyond the 32 it waits for).")
        .def("sender_name", &TextureReceiver::sender_name, "The connected sender's name, or None.")
        .def("sender_size", &TextureReceiver::sender_size, "(width, height) of the connected sender.")
        .def("close", &TextureReceiver::close, "Disconnect; safe to call again.");
}

}  // namespace vemo_native
