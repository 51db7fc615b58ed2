/*
 * Makes ReceiverWrapper a Python class of the module. Its sender_name argument defaults to empty,
 * and each member is bound under its own name. First, pybind11's type caster for the type is
 * specialised to vemo::constructed_instance_caster.
 */
#include <string>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "vemo/constructed_instance_caster.h"
#include "vemo/receiver_wrapper.h"
#include "vemo/registration.h"

namespace py = pybind11;

// This specialisation must be seen before py::class_ uses the type in this translation unit.
template <>
class pybind11::detail::type_caster<vemo::ReceiverWrapper>
    : public vemo::constructed_instance_caster<vemo::ReceiverWrapper> {};

namespace vemo {

// The empty default lets the receiver follow the active sender. get_sender_list's vector becomes a
// Python list through pybind11/stl.h.
void register_receiver_wrapper(py::module_& module) {
    py::class_<ReceiverWrapper>(module, "ReceiverWrapper")
        .def(py::init<const std::string&>(), "Create a Spout receiver", py::arg("sender_name") = "")
        .def("receive_texture", &ReceiverWrapper::receive_texture, "Receive texture from Spout sender",
             py::arg("texture_id"))
        .def("is_updated", &ReceiverWrapper::is_updated, "Check if new frame is available")
        .def("select_sender", &ReceiverWrapper::select_sender, "Connect to a different sender", py::arg("name"))
        .def("get_sender_list", &ReceiverWrapper::get_sender_list, "Get list of available senders")
        .def("get_active_sender", &ReceiverWrapper::get_active_sender, "Get active sender name")
        .def("get_width", &ReceiverWrapper::get_width, "Get texture width")
        .def("get_height", &ReceiverWrapper::get_height, "Get texture height")
        .def("get_last_receive_time_ms", &ReceiverWrapper::get_last_receive_time_ms,
             "Get last receive time in milliseconds")
        .def("is_initialized", &ReceiverWrapper::is_initialized, "Check if receiver was successfully initialized")
        .def("query_sender_info", &ReceiverWrapper::query_sender_info,
             "Query sender dimensions without receiving frames");
}

}  // namespace vemo
