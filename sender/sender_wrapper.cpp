/*
 * Publishes an OpenGL texture under a fixed name and size. It keeps figures on each attempt: how
 * long the send took, a saturating frame count and a rate from the gap between attempts. The name
 * is checked in the initializer and the size in the body, both before a library object exists, so
 * bad arguments throw without touching the library.
 */
#include "vemo/sender_wrapper.h"

#include <stdexcept>
#include <string>

#include "Spout.h"
#include "spout_c.h"
#include "vemo/library_call_constants.h"
#include "vemo/monotonic_clock.h"
#include "vemo/saturating_count.h"

namespace vemo {

namespace {

// Returns the same reference so it can run inside the member initializer; an empty name throws
// before name_ is built.
const std::string& checked_name(const std::string& name) {
    if (name.empty()) {
        throw std::runtime_error("Sender name cannot be empty");
    }
    return name;
}

void check_dimensions(int width, int height) {
    if (width <= 0 || height <= 0) {
        throw std::runtime_error("Invalid dimensions: " + std::to_string(width) + "x" + std::to_string(height));
    }
}

}  // namespace

SenderWrapper::SenderWrapper(const std::string& name, int width, int height)
    : name_(checked_name(name)), width_(width), height_(height) {
    // spout_ is created only after this check, so a bad size leaves no library object behind.
    check_dimensions(width_, height_);
    spout_ = std::make_unique<Spout>();
    spout_->SetSenderName(name_.c_str());
}

SenderWrapper::~SenderWrapper() { release(); }

bool SenderWrapper::send_texture(unsigned int texture_id) {
    if (texture_id == 0) {
        throw std::invalid_argument("Invalid texture ID: 0");
    }
    // Null only after release.
    if (!spout_) {
        // The library object is gone; nothing may reach the library now.
        throw std::runtime_error("Sender has been released");
    }

    const auto started = monotonic_now();
    const bool sent = spout_->SendTexture(texture_id, kTextureTarget2D, static_cast<unsigned int>(width_),
                                          static_cast<unsigned int>(height_), kInvertFrame, kHostFramebuffer);
    const auto finished = monotonic_now();

    // The figures describe the attempt, so they are kept even when the
    // library reports failure.
    frame_count_ = saturating_increment(frame_count_);
    last_send_time_ms_ = milliseconds_between(started, finished);
    // The first attempt has no earlier time to measure from, so fps_ keeps its initial value until
    // the second one.
    if (frame_count_ > 1) {
        const double interval_seconds = seconds_between(last_frame_time_, finished);
        // A zero gap, two attempts within one clock tick, would divide by zero, so fps_ keeps its
        // previous value.
        if (interval_seconds > 0.0) {
            fps_ = spout_frames_per_second(1.0, interval_seconds);
        }
    }
    // Updated after failures too, so the next gap is measured from the latest attempt.
    last_frame_time_ = finished;

    if (!sent) {
        throw std::runtime_error("SendTexture failed");
    }
    return true;
}

void SenderWrapper::release() {
    // The destructor calls this too, so it must do nothing when called a second time.
    if (!spout_) {
        return;
    }
    spout_->ReleaseSender();
    spout_.reset();
}

double SenderWrapper::get_fps() const { return fps_; }
double SenderWrapper::get_last_send_time_ms() const { return last_send_time_ms_; }
std::string SenderWrapper::get_name() const { return name_; }
int SenderWrapper::get_width() const { return width_; }
int SenderWrapper::get_height() const { return height_; }

}  // namespace vemo
