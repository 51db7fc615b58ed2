// ReceiverWrapper: one receiver of the texture-sharing library, bound to a
// named sender or to the library's active one, with sender discovery,
// switching and the figures that Python reads back.
#pragma once

#include <memory>
#include <string>
#include <tuple>
#include <vector>

class Spout;

namespace vemo {

class ReceiverWrapper {
public:
    // An empty name follows the library's active sender. Construction
    // succeeds whether or not the sender exists yet.
    explicit ReceiverWrapper(const std::string& sender_name);
    ~ReceiverWrapper();

    ReceiverWrapper(const ReceiverWrapper&) = delete;
    ReceiverWrapper& operator=(const ReceiverWrapper&) = delete;
    ReceiverWrapper(ReceiverWrapper&&) = delete;
    ReceiverWrapper& operator=(ReceiverWrapper&&) = delete;

    // Copies the sender's newest frame into the texture; returns
    // (width, height) or throws.
    std::tuple<int, int> receive_texture(unsigned int texture_id);
    bool is_updated();
    // Releases the current connection and binds to another sender by name.
    void select_sender(const std::string& name);
    std::vector<std::string> get_sender_list();
    std::string get_active_sender() const;
    int get_width() const;
    int get_height() const;
    double get_last_receive_time_ms() const;
    bool is_initialized() const;
    // Learns the bound (or active) sender's size without receiving a frame.
    bool query_sender_info();

private:
    std::unique_ptr<Spout> spout_;
    std::string name_;
    int width_ = 0;
    int height_ = 0;
    bool initialized_ = false;
    double last_receive_time_ms_ = 0.0;
};

}  // namespace vemo
