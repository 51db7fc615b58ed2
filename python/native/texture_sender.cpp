/*
 * Wraps one library sender for Python, under a name given once at construction. send_texture
 * publishes under mutex_ with the interpreter lock released. A refusal becomes a RuntimeError that
 * carries failure_reason's text for the library object. close releases the sender and drops the
 * object, after which calls raise ValueError naming the sender.
 */
#include "texture_sender.h"

#include <stdexcept>

#include "failure_reason.h"

namespace py = pybind11;

namespace vemo_native {

namespace {
constexpr unsigned int kTexture2D = 0x0DE1;  // GL_TEXTURE_2D
}

TextureSender::TextureSender(const std::string& name) : name_(name), spout_(std::make_unique<Spout>()) {
    // Only stores the name. The library registers nothing until the first successful send.
    spout_->SetSenderName(name_.c_str());
}

TextureSender::~TextureSender() { close(); }

Spout& TextureSender::open_spout() {
    if (!spout_) {
        throw py::value_error("the sender " + name_ + " is closed");
    }
    return *spout_;
}

void TextureSender::send_texture(unsigned int texture_id, unsigned int width, unsigned int height, bool invert,
                                 unsigned int sync_timeout_ms) {
    bool sent = false;
    // Filled inside the locked block, while mutex_ still keeps other threads off the object whose
    // latest failure it describes.
    std::string reason;
    {
        // A frame-sync wait may take up to its bound: not with the
        // interpreter lock. The caller's context stays current on this
        // thread meanwhile; the mutex keeps other threads off the object.
        py::gil_scoped_release unlocked;
        std::lock_guard lock(mutex_);
        Spout& spout = open_spout();
        // host_fbo 0 leaves the caller's framebuffer bindings as they are.
        sent = spout.SendTexture(texture_id, kTexture2D, width, height, invert, 0, sync_timeout_ms);
        if (!sent) reason = failure_reason(spout);
    }
    if (!sent) {
        // The message reads, for example, "...could not publish texture 5 as sender cam (reason)".
        throw std::runtime_error("the library could not publish texture " + std::to_string(texture_id) + " as sender " +
                                 name_ + " (" + reason + ")");
    }
}

unsigned int TextureSender::frame_sync_receivers() {
    std::lock_guard lock(mutex_);
    // The library reports 0 here while nothing is being sent.
    return open_spout().GetFrameSyncReceivers();
}

void TextureSender::close() {
    std::lock_guard lock(mutex_);
    if (spout_) {
        spout_->ReleaseSender();
        // After the reset spout_ is null, so a second close does nothing.
        spout_.reset();
    }
}

void register_texture_sender(py::module_& module) {
    py::class_<TextureSender>(module, "TextureSender")
        .def(py::init<const std::string&>(), py::arg("name"))
        .def("send_texture", &TextureSender::send_texture, py::arg("texture_id"), py::arg("width"), py::arg("height"),
             py::arg("invert"), py::arg("sync_timeout_ms"),
             "Publish level 0 of the GL_TEXTURE_2D texture as the next frame; RuntimeError says why not.")
        .def("frame_sync_receivers", &TextureSender::frame_sync_receivers,
             "Live receivers in the sender's frame-sync set.")
        .def("close", &TextureSender::close, "Withdraw the sender; safe to call again.");
}

}  // namespace vemo_native
