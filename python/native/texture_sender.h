// vemo.TextureSender's native part: one library sender that publishes an
// OpenGL texture of the caller's current context as the next frame, and
// says why when the library refuses (the name held by another process, a
// texture of another size, no context), which _vemo_core's SenderWrapper,
// with its fixed messages, cannot.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <pybind11/pybind11.h>

#include "Spout.h"

namespace vemo_native {

class TextureSender {
public:
    explicit TextureSender(const std::string& name);
    ~TextureSender();
    TextureSender(const TextureSender&) = delete;
    TextureSender& operator=(const TextureSender&) = delete;

    // Reads level 0 of the GL_TEXTURE_2D texture (width x height) and
    // publishes it, after waiting at most sync_timeout_ms for frame-sync
    // receivers; raises RuntimeError with the library's reason on refusal.
    void send_texture(unsigned int texture_id, unsigned int width, unsigned int height, bool invert,
                      unsigned int sync_timeout_ms);
    unsigned int frame_sync_receivers();
    // Withdraws the sender; safe to call again.
    void close();

private:
    Spout& open_spout();

    std::string name_;
    std::mutex mutex_;  // the library's object serves one thread at a time
    std::unique_ptr<Spout> spout_;
};

void register_texture_sender(pybind11::module_& module);

}  // namespace vemo_native
