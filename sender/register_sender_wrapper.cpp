/*
 * Makes SenderWrapper a Python class of the module, with name, width and height all required,
 * after specialising pybind11's type caster for the type to vemo::constructed_instance_caster.
 */
#include <string>

#include <pybind11/pybind11.h>

#include "vemo/constructed_instance_caster.h"
#include "vemo/registration.h"
#include "vemo/sender_wrapper.h"

namespace py = pybind11;

template <>
class pybind11::detail::type_caster<vemo::SenderWrapper>
    : public vemo::constructed_instance_caster<vemo::SenderWrapper> {};

namespace vemo {

// Every bound member takes or returns only numbers, strings or booleans, so pybind11/stl.h is not
// needed.
void register_sender_wrapper(py::module_& module) {
    py::class_<SenderWrapper>(module, "SenderWrapper")
        .def(py::init<const std::string&, int, int>(), "Create a Spout sender", py::arg("name"), py::arg("width"),
             py::arg("height"))
        .def("send_texture", &SenderWrapper::send_texture, "Send OpenGL texture via Spout", py::arg("texture_id"))
        .def("release", &SenderWrapper::release, "Release sender resources")
        .def("get_fps", &SenderWrapper::get_fps, "Get current FPS")
        .def("get_last_send_time_ms", &SenderWrapper::get_last_send_time_ms, "Get last send time in milliseconds")
        .def("get_name", &SenderWrapper::get_name, "Get sender name")
        .def("get_width", &SenderWrapper::get_width, "Get texture width")
        .def("get_height", &SenderWrapper::get_height, "Get texture height");
}

}  // namespace vemo
