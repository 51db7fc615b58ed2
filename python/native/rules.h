// vemo._native's rules: the library's own answers on sender names,
// namespaces and frame formats, and its GL constants, so that the package
// and its tools keep no copy of them.
#pragma once

#include <pybind11/pybind11.h>

namespace vemo_native {

void register_rules(pybind11::module_& module);

}  // namespace vemo_native
