// The two steps by which the module body makes the wrapper classes visible
// in Python; each creates its class in the given module.
#pragma once

#include <pybind11/pybind11.h>

namespace vemo {

void register_sender_wrapper(pybind11::module_& module);
void register_receiver_wrapper(pybind11::module_& module);

}  // namespace vemo
