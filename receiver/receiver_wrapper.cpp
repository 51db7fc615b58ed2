#include "vemo/receiver_wrapper.h"

#include <array>
#include <cstring>
#include <stdexcept>

#include "Spout.h"
#include "vemo/monotonic_clock.h"
#include "vemo/texture_receive.h"

namespace vemo {

namespace {

// The library writes the active sender's name into a caller's buffer of
// this size.
constexpr std::size_t kSenderNameBufferSize = 256;

}  // namespace

ReceiverWrapper::ReceiverWrapper(const std::string& sender_name)
    : spout_(std::make_unique<Spout>()), name_(sender_name) {
    if (!name_.empty()) {
        spout_->SetReceiverName(name_.c_str());
    }
    // Learn the size early when the sender already exists; a receiver may
    // well be made before its sender, so not finding one is no failure.
    query_sender_info();
}

ReceiverWrapper::~ReceiverWrapper() {
    if (spout_) {
        spout_->ReleaseReceiver();
        spout_.reset();
    }
}

std::tuple<int, int> ReceiverWrapper::receive_texture(unsigned int texture_id) {
    if (texture_id == 0) {
        throw std::invalid_argument("Invalid texture ID: 0");
    }

    const auto started = monotonic_now();
    const TextureReceipt receipt = receive_into_texture(*spout_, texture_id);
    const auto finished = monotonic_now();

    // A failed attempt is timed as well.
    last_receive_time_ms_ = milliseconds_between(started, finished);
    if (!receipt.received) {
        throw std::runtime_error("ReceiveTexture failed");
    }

    // Sizes arrive unsigned and are kept bit for bit in the signed members.
    width_ = static_cast<int>(receipt.sender_width);
    height_ = static_cast<int>(receipt.sender_height);
    if (spout_->GetSenderName() != nullptr) {
        // Asked again so that the pointer copied is the one just returned.
        name_ = spout_->GetSenderName();
    }
    initialized_ = true;
    return {width_, height_};
}

bool ReceiverWrapper::is_updated() { return spout_->IsUpdated(); }

void ReceiverWrapper::select_sender(const std::string& name) {
    if (name.empty()) {
        throw std::invalid_argument("Sender name cannot be empty");
    }
    spout_->ReleaseReceiver();
    initialized_ = false;
    spout_->SetReceiverName(name.c_str());
    name_ = name;
    width_ = 0;
    height_ = 0;
}

std::vector<std::string> ReceiverWrapper::get_sender_list() { return spout_->GetSenderList(); }

std::string ReceiverWrapper::get_active_sender() const { return name_; }
int ReceiverWrapper::get_width() const { return width_; }
int ReceiverWrapper::get_height() const { return height_; }
double ReceiverWrapper::get_last_receive_time_ms() const { return last_receive_time_ms_; }
bool ReceiverWrapper::is_initialized() const { return initialized_; }

bool ReceiverWrapper::query_sender_info() {
    if (name_.empty()) {
        std::array<char, kSenderNameBufferSize> active_name{};
        if (!spout_->GetActiveSender(active_name.data())) {
            return false;
        }
        // Bounded: the name is taken only up to the buffer's end, even if
        // the library left no terminating zero.
        name_.assign(active_name.data(), strnlen(active_name.data(), active_name.size()));
    }

    unsigned int sender_width = 0;
    unsigned int sender_height = 0;
    void* share_handle = nullptr;
    unsigned long format = 0;
    if (!spout_->GetSenderInfo(name_.c_str(), sender_width, sender_height, share_handle, format)) {
        return false;
    }
    width_ = static_cast<int>(sender_width);
    height_ = static_cast<int>(sender_height);
    return true;
}

}  // namespace vemo
