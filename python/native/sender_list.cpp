#include "sender_list.h"

#include <vector>

#include "sender_rows.h"

namespace py = pybind11;

namespace vemo_native {

namespace {

py::tuple to_tuple(const vemo_senders::SenderRow& row) {
    // The rows are vemo-senders' own: read within each field, with rates and
    // ages that are not numbers left out. The name's bytes come from another
    // process; those that are not UTF-8 are replaced (and said so), since no
    // receiver can be given such a name.
    const auto size = static_cast<Py_ssize_t>(row.name.size());
    bool utf8 = true;
    PyObject* decoded = PyUnicode_DecodeUTF8(row.name.data(), size, "strict");
    if (decoded == nullptr) {
        PyErr_Clear();
        utf8 = false;
        decoded = PyUnicode_DecodeUTF8(row.name.data(), size, "replace");
        if (decoded == nullptr) throw py::error_already_set();
    }
    py::str name = py::reinterpret_steal<py::str>(decoded);
    py::object fps = row.fps ? py::object(py::float_(*row.fps)) : py::object(py::none());
    py::object age = row.newest_frame_age_s ? py::object(py::float_(*row.newest_frame_age_s)) : py::object(py::none());
    return py::make_tuple(name, row.width, row.height, row.gl_internal_format,
                          vemo_senders::format_name(row.gl_internal_format), row.pid, row.frames_sent, fps, age,
                          row.gpu_sharing, utf8);
}

}  // namespace

void register_sender_list(py::module_& module) {
    module.def(
        "list_senders",
        [] {
            std::vector<vemo_senders::SenderRow> rows;
            {
                py::gil_scoped_release unlocked;
                rows = vemo_senders::read_live_senders();
            }
            py::list senders;
            for (const vemo_senders::SenderRow& row : rows) senders.append(to_tuple(row));
            return senders;
        },
        "The live senders of the registry, in registration order, as vemo-senders lists them: (name, width, "
        "height, gl_internal_format, its short name, pid, frames_sent, fps or None, seconds since the newest frame or "
        "None, "
        "gpu_sharing, whether the name is UTF-8).");
}

}  // namespace vemo_native
