// SenderWrapper: one named sender of the texture-sharing library, with the
// checks made before anything reaches the library and the timing figures of
// its sends.
#pragma once

#include <chrono>
#include <memory>
#include <string>

class Spout;

namespace vemo {

class SenderWrapper {
public:
    // Throws std::runtime_error for an empty name or a width or height <= 0,
    // before any library object exists.
    SenderWrapper(const std::string& name, int width, int height);
    ~SenderWrapper();

    SenderWrapper(const SenderWrapper&) = delete;
    SenderWrapper& operator=(const SenderWrapper&) = delete;
    SenderWrapper(SenderWrapper&&) = delete;
    SenderWrapper& operator=(SenderWrapper&&) = delete;

    // Publishes the texture as the next frame; returns true or throws.
    bool send_texture(unsigned int texture_id);
    // Withdraws the sender and destroys the library object. Safe to repeat.
    void release();

    double get_fps() const;
    double get_last_send_time_ms() const;
    std::string get_name() const;
    int get_width() const;
    int get_height() const;

private:
    std::unique_ptr<Spout> spout_;
    std::string name_;
    int width_;
    int height_;
    std::chrono::steady_clock::time_point last_frame_time_{};
    double fps_ = 0.0;
    double last_send_time_ms_ = 0.0;
    int frame_count_ = 0;
};

}  // namespace vemo
