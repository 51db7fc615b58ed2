// Entry and body of the _vemo_core extension module. pybind11's standard
// macro provides the entry, the module definition with its slots, and the
// interpreter version check; its defaults declare the module unsupported in
// several interpreters and make no free-threading claim, which is right for
// code that relies on the interpreter lock to serialise every call.
#include <pybind11/pybind11.h>

#include "vemo/registration.h"

PYBIND11_MODULE(_vemo_core, module) {
    module.doc() = "vemo C++ extension - Spout 2.007 bindings for Python";
    vemo::register_sender_wrapper(module);
    vemo::register_receiver_wrapper(module);
    module.attr("__version__") = "0.0.0";
}
