// vemo._native.list_senders: the live senders of the registry, read as
// vemo-senders reads them, for the package's tools (vemo-monitor).
#pragma once

#include <pybind11/pybind11.h>

namespace vemo_native {

void register_sender_list(pybind11::module_& module);

}  // namespace vemo_native
