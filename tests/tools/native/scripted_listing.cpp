/*
 * Answers spout_list_senders and spout_monotonic_ns from globals that script sets. Each listing
 * call copies the next scripted list, with the last one repeating, and returns that list's full
 * size even when it exceeds the capacity. sender builds an entry with fixed, plausible figures.
 */
#include "scripted_listing.h"

#include <algorithm>
#include <cstring>

namespace {
std::vector<std::vector<spout_sender_info>> g_answers;
std::size_t g_calls = 0;
std::int64_t g_now_ns = 0;
}  // namespace

namespace scripted_listing {

void script(std::vector<std::vector<spout_sender_info>> answers, std::int64_t now_ns) {
    g_answers = std::move(answers);
    g_calls = 0;
    g_now_ns = now_ns;
}

spout_sender_info sender(const char* name) {
    spout_sender_info info{};
    std::strncpy(info.name, name, sizeof info.name - 1);
    info.width = 64;
    info.height = 32;
    info.gl_internal_format = 0x8058;
    info.pid = 1234;
    info.frames_sent = 10;
    info.newest_frame_time_ns = 1'000'000'000;
    info.fps = 60.0;
    return info;
}

}  // namespace scripted_listing

extern "C" size_t spout_list_senders(spout_sender_info* out, size_t capacity) {
    // script must be called with at least one answer before the first listing call.
    const auto& live = g_answers[std::min(g_calls++, g_answers.size() - 1)];
    // At most capacity entries are copied, but the full live count is returned.
    std::copy_n(live.begin(), std::min(capacity, live.size()), out);
    return live.size();
}

extern "C" int64_t spout_monotonic_ns(void) { return g_now_ns; }
