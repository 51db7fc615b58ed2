// Enum values that arrive from C. A C caller may pass any int in a
// spout_pixel_layout or spout_row_order (C enums are plain integers), but in
// C++ an enum without a fixed underlying type holds only the values its
// enumerators span: loading 99 from one is undefined. So the C interface never
// reads such a parameter as its enum type: it takes its bits as an integer,
// and the C++ enum (fixed underlying type, any value well defined) carries
// them on to the checks of the C++ interface, which refuse unknown values.
#pragma once

#include <cstring>
#include <type_traits>

namespace spout::c_interface {

template <typename CppEnum, typename CEnum>
CppEnum from_c(const CEnum& value) {
    static_assert(std::is_enum_v<CEnum> && std::is_enum_v<CppEnum>);
    static_assert(sizeof(CEnum) == sizeof(std::underlying_type_t<CppEnum>));
    std::underlying_type_t<CppEnum> bits;
    std::memcpy(&bits, &value, sizeof bits);
    return static_cast<CppEnum>(bits);
}

}  // namespace spout::c_interface
