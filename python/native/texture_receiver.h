// vemo.TextureReceiver's native part: one library receiver that uploads the
// newest frame into an OpenGL texture of the caller's current context, and
// waits for frames. The calls and results of _vemo_core's ReceiverWrapper,
// plus the wait, cancel and frame sync, on one library object, so that the
// wait knows which frame the last receive took.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include <pybind11/pybind11.h>

#include "Spout.h"

namespace vemo_native {

class TextureReceiver {
public:
    explicit TextureReceiver(const std::string& name);
    ~TextureReceiver();
    TextureReceiver(const TextureReceiver&) = delete;
    TextureReceiver& operator=(const TextureReceiver&) = delete;

    // Uploads the newest frame into level 0 of the GL_TEXTURE_2D texture
    // (given storage at the frame's size and format when it has none);
    // (width, height) of the frame, or nothing when there was none to take.
    std::optional<std::tuple<unsigned int, unsigned int>> receive_texture(unsigned int texture_id);
    bool is_updated();
    int wait(unsigned int timeout_ms);
    void cancel_wait();
    void set_frame_sync(bool enabled);
    bool in_frame_sync();
    std::optional<std::string> sender_name();
    std::tuple<unsigned int, unsigned int> sender_size();
    void close();

private:
    Spout& open_spout();

    std::string name_;
    std::mutex mutex_;         // the library's object serves one thread at a time
    std::mutex cancel_mutex_;  // cancel_wait never waits for mutex_ (a wait holds it)
    std::unique_ptr<Spout> spout_;
};

void register_texture_receiver(pybind11::module_& module);

}  // namespace vemo_native
