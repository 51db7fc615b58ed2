// Refuses a wrapper instance whose __init__ has not run.
//
// `Cls.__new__(Cls)` gives a Python instance with no wrapper object inside:
// pybind11 would hand a method a pointer to raw, unconstructed storage, and
// the method would then act on garbage. This caster looks at the instance's
// holder before anything else and raises TypeError instead, so no
// operation of the wrappers ever sees such an instance. It derives from
// pybind11's own caster, so conversion and signatures are otherwise
// pybind11's.
#pragma once

#include <string>

#include <pybind11/pybind11.h>

namespace vemo {

template <typename Wrapper>
class constructed_instance_caster : public pybind11::detail::type_caster_base<Wrapper> {
public:
    bool load(pybind11::handle source, bool convert) {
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
