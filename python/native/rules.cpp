/*
 * Registers on the module the library's own checks for sender names and namespaces and its short
 * names for GL formats. It also registers its status codes and GL constants as plain module
 * attributes. Each function hands its bytes or number straight to the C interface, so Python gets
 * the library's answer rather than its own.
 */
#include "rules.h"

#include <string_view>

#include "spout_c.h"

namespace py = pybind11;

namespace vemo_native {

void register_rules(py::module_& module) {
    // Bytes, not str: the package encodes a name so that text that is not
    // UTF-8 (lone surrogates) reaches the library's rule as such, and the
    // library says why, instead of pybind11 failing the conversion.
    module.def(
        "check_sender_name",
        [](const py::bytes& name) {
            // The view carries the data pointer and the size, so every byte reaches the library
            // with its length, zero bytes included.
            const std::string_view bytes(name);
            // The status becomes an int, the same value as one of the STATUS_ attributes set
            // below.
            return static_cast<int>(spout_check_sender_name(bytes.data(), bytes.size()));
        },
        py::arg("name"));
    module.def(
        "check_namespace",
        [](const py::bytes& text) {
            const std::string_view bytes(text);
            return spout_check_namespace(bytes.data(), bytes.size());
        },
        py::arg("text"));
    module.def(
        "format_name",
        [](unsigned int gl_internal_format) -> py::object {
            const char* name = spout_format_name(gl_internal_format);
            // A null pointer from the library becomes None, not an empty string.
            return name ? py::object(py::str(name)) : py::object(py::none());
        },
        py::arg("gl_internal_format"));
    // Bound directly to the C function; pybind11 converts the argument and the result.
    module.def("format_receivable_in_memory", &spout_format_receivable_in_memory, py::arg("gl_internal_format"));
    for (const auto& [name, status] : {std::pair{"STATUS_OK", SPOUT_STATUS_OK},
                                       {"STATUS_NAME_EMPTY", SPOUT_STATUS_NAME_EMPTY},
                                       {"STATUS_NAME_TOO_LONG", SPOUT_STATUS_NAME_TOO_LONG},
                                       {"STATUS_NAME_NOT_UTF8", SPOUT_STATUS_NAME_NOT_UTF8}}) {
        // Stored as ints so Python can compare them with check_sender_name's result.
        module.attr(name) = static_cast<int>(status);
    }
    module.attr("MAX_NAME_BYTES") = SPOUT_MAX_NAME_BYTES;
    for (const auto& [name, value] : {std::pair{"GL_TEXTURE_2D", SPOUT_GL_TEXTURE_2D},
                                      {"GL_RGBA8", SPOUT_GL_RGBA8},
                                      {"GL_SRGB8_ALPHA8", SPOUT_GL_SRGB8_ALPHA8},
                                      {"GL_RGB8", SPOUT_GL_RGB8},
                                      {"GL_SRGB8", SPOUT_GL_SRGB8},
                                      {"GL_RGBA16F", SPOUT_GL_RGBA16F},
                                      {"GL_RGBA32F", SPOUT_GL_RGBA32F}}) {
        // These are the library's own values, so Python code passing them to format_name or
        // comparing formats needs no copy of them.
        module.attr(name) = value;
    }
}

}  // namespace vemo_native
