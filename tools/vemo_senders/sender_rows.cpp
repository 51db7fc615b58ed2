#include "sender_rows.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "spout_c.h"

namespace vemo_senders {

std::string format_name(std::uint32_t gl_internal_format) {
    // The library's own name, shown as OpenGL writes it (RGBA8, SRGB8_ALPHA8).
    if (const char* name = spout_format_name(gl_internal_format)) {
        std::string shown(name);
        std::transform(shown.begin(), shown.end(), shown.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        return shown;
    }
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%04X", static_cast<unsigned>(gl_internal_format));
    return hex;
}

namespace {

std::vector<spout_sender_info> list_senders() {
    // The list can grow between the call that counts and the call that fills,
    // so ask again a few times with the count just reported.
    std::vector<spout_sender_info> infos(16);
    std::size_t live = 0;
    for (int attempt = 0; attempt < 4; ++attempt) {
        live = spout_list_senders(infos.data(), infos.size());
        if (live <= infos.size()) break;
        infos.resize(live);
    }
    // Still growing after the last attempt: show the ones that were filled in.
    infos.resize(std::min(live, infos.size()));
    return infos;
}

SenderRow to_row(const spout_sender_info& info, std::int64_t now_ns) {
    SenderRow row;
    // The name comes from another process: never read past the field.
    row.name.assign(info.name, strnlen(info.name, sizeof info.name));
    row.width = info.width;
    row.height = info.height;
    row.gl_internal_format = info.gl_internal_format;
    row.pid = info.pid;
    row.frames_sent = info.frames_sent;
    row.gpu_sharing = info.gpu_sharing;
    if (std::isfinite(info.fps) && info.fps >= 0.0) row.fps = info.fps;
    if (info.newest_frame_time_ns > 0) {
        // A timestamp from the future (or one too old to subtract) reads as "just now".
        const std::int64_t age_ns = info.newest_frame_time_ns < now_ns ? now_ns - info.newest_frame_time_ns : 0;
        row.newest_frame_age_s = static_cast<double>(age_ns) / 1e9;
    }
    return row;
}

}  // namespace

std::vector<SenderRow> read_live_senders() {
    const std::vector<spout_sender_info> infos = list_senders();
    const std::int64_t now_ns = spout_monotonic_ns();
    std::vector<SenderRow> rows;
    rows.reserve(infos.size());
    for (const spout_sender_info& info : infos) rows.push_back(to_row(info, now_ns));
    return rows;
}

}  // namespace vemo_senders
