// Lets only a constructed wrapper instance through as `self`.
//
// Two things reach a method without a wrapper object behind them, and
// pybind11 alone would run the method on them: an instance made by
// `Cls.__new__(Cls)` whose __init__ never ran (pybind11 hands over a pointer
// to raw, unconstructed storage), and None passed as self to a method that
// takes no other argument, as in `Cls.get_width(None)` (a null pointer).
// This caster refuses both with TypeError before any wrapper operation
// runs. It derives from pybind11's own caster, so conversion and signatures
// are otherwise pybind11's.
#pragma once

#include <string>

#include <pybind11/pybind11.h>

namespace vemo {

template <typename Wrapper>
class constructed_instance_caster : public pybind11::detail::type_caster_base<Wrapper> {
public:
    bool load(pybind11::handle source, bool convert) {
        if (source.is_none()) {
            return false;  // pybind11 reports the incompatible arguments
        }
        refuse_if_unconstructed(source);
        return pybind11::detail::type_caster_base<Wrapper>::load(source, convert);
    }

private:
    static void refuse_if_unconstructed(pybind11::handle source) {
        const auto* registered = pybind11::detail::get_type_info(typeid(Wrapper));
        if (registered == nullptr || !PyObject_TypeCheck(source.ptr(), registered->type)) {
            return;  // not an instance of the class: pybind11 refuses it itself
        }
        auto* instance = reinterpret_cast<pybind11::detail::instance*>(source.ptr());
        if (!instance->get_value_and_holder(registered).holder_constructed()) {
            throw pybind11::type_error(std::string(Py_TYPE(source.ptr())->tp_name) +
                                       ".__init__() has not been called on this instance");
        }
    }
};

}  // namespace vemo
