#include "sender_list.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "spout_c.h"

namespace py = pybind11;

namespace vemo_native {

namespace {

std::vector<spout_sender_info> read_infos() {
    // The list can grow between the call that counts and the call that
    // fills: ask again a few times with the count just reported, and keep
    // the entries filled in if it still grows.
    std::vector<spout_sender_info> infos(16);
    std::size_t live = 0;
    for (int attempt = 0; attempt < 4; ++attempt) {
        live = spout_list_senders(infos.data(), infos.size());
        if (live <= infos.size()) break;
        infos.resize(live);
    }
    infos.resize(std::min(live, infos.size()));
    return infos;
}

py::tuple to_tuple(const spout_sender_info& info, std::int64_t now_ns) {
    // Every field comes from another process. The name is read within its
    // field; bytes that are not UTF-8 are replaced (and said so), since no
    // receiver can be given such a name.
    const std::size_t length = strnlen(info.name, sizeof info.name);
    const auto size = static_cast<Py_ssize_t>(length);
    bool utf8 = true;
    PyObject* decoded = PyUnicode_DecodeUTF8(info.name, size, "strict");
    if (decoded == nullptr) {
        PyErr_Clear();
        utf8 = false;
        decoded = PyUnicode_DecodeUTF8(info.name, size, "replace");
        if (decoded == nullptr) throw py::error_already_set();
    }
    py::str name = py::reinterpret_steal<py::str>(decoded);
    py::object fps = py::none();
    if (std::isfinite(info.fps) && info.fps >= 0.0) fps = py::float_(info.fps);
    py::object age = py::none();
    if (info.newest_frame_time_ns > 0) {
        // A timestamp from the future reads as "just now"; the subtraction
        // is done only where it cannot overflow.
        const std::int64_t age_ns = info.newest_frame_time_ns < now_ns ? now_ns - info.newest_frame_time_ns : 0;
        age = py::float_(static_cast<double>(age_ns) / 1e9);
    }
    return py::make_tuple(name, info.width, info.height, info.gl_internal_format, info.pid, info.frames_sent, fps, age,
                          info.gpu_sharing, utf8);
}

}  // namespace

void register_sender_list(py::module_& module) {
    module.def(
        "list_senders",
        [] {
            std::vector<spout_sender_info> infos;
            std::int64_t now_ns = 0;
            {
                py::gil_scoped_release unlocked;
                infos = read_infos();
                now_ns = spout_monotonic_ns();
            }
            py::list senders;
            for (const spout_sender_info& info : infos) senders.append(to_tuple(info, now_ns));
            return senders;
        },
        "The live senders of the registry, in registration order: (name, width, height, gl_internal_format, "
        "pid, frames_sent, fps or None, seconds since the newest frame or None, gpu_sharing, whether the name is "
        "UTF-8).");
}

}  // namespace vemo_native
