#include "image/row_kernels.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace spout::image {
namespace {

using std::byte;
using std::size_t;
using std::uint8_t;

// Output channel i takes input channel kMap[i]; kOpaque writes 255.
constexpr int kOpaque = -1;

template <int In, int Out, int C0, int C1, int C2, int C3>
void shuffle_bytes(const byte* source, byte* destination, size_t pixels) {
    const auto* __restrict s = reinterpret_cast<const uint8_t*>(source);
    auto* __restrict d = reinterpret_cast<uint8_t*>(destination);
    constexpr int map[4] = {C0, C1, C2, C3};
    for (size_t p = 0; p < pixels; ++p) {
        for (int c = 0; c < Out; ++c) d[p * Out + c] = map[c] == kOpaque ? 255 : s[p * In + map[c]];
    }
}

// Four-byte pixels as one little-endian word each: the shifts and masks
// vectorise on any SIMD width, which byte-wise shuffles of four do not
// without SSSE3.
template <bool kSwap, bool kOpaqueAlpha>
void word_kernel(const byte* source, byte* destination, size_t pixels) {
    for (size_t p = 0; p < pixels; ++p) {
        std::uint32_t x;
        std::memcpy(&x, source + p * 4, 4);
        if constexpr (kSwap) x = (x & 0xff00ff00u) | ((x >> 16) & 0xffu) | ((x & 0xffu) << 16);
        if constexpr (kOpaqueAlpha) x |= 0xff000000u;
        std::memcpy(destination + p * 4, &x, 4);
    }
}

void gray_kernel(const byte* source, byte* destination, size_t pixels) {
    const auto* __restrict s = reinterpret_cast<const uint8_t*>(source);
    for (size_t p = 0; p < pixels; ++p) {
        const std::uint32_t x = s[p] * 0x010101u | 0xff000000u;
        std::memcpy(destination + p * 4, &x, 4);
    }
}

// Rounds to nearest even without a library call: adding and taking away
// 1.5 * 2^23 leaves the integer part in the mantissa. Valid for 0..2^22.
inline float round_even(float value) {
    constexpr float kShift = 12582912.0f;
    return (value + kShift) - kShift;
}

inline uint8_t unorm8(float value) {
    // The comparison is false for NaN, which gives 0.
    const float clamped = value > 0.0f ? (value < 1.0f ? value : 1.0f) : 0.0f;
    return static_cast<uint8_t>(round_even(clamped * 255.0f));
}

float half_to_float(std::uint16_t half) {
    const std::uint32_t sign = static_cast<std::uint32_t>(half >> 15) << 31;
    const std::uint32_t exponent = (half >> 10) & 0x1f;
    const std::uint32_t mantissa = half & 0x3ff;
    if (exponent == 0x1f) {  // infinity or NaN
        const std::uint32_t bits = sign | 0x7f800000u | (mantissa << 13);
        float f;
        std::memcpy(&f, &bits, 4);
        return f;
    }
    // Normal and subnormal halves are exactly (mantissa [+ 1024]) * 2^(e-25).
    const float magnitude = exponent == 0 ? std::ldexp(static_cast<float>(mantissa), -24)
                                          : std::ldexp(static_cast<float>(mantissa + 1024), int(exponent) - 25);
    return sign ? -magnitude : magnitude;
}

// Every half maps to one 8-bit value: a table of all 65536 is exact and
// faster than converting.
const uint8_t* half_to_unorm8_table() {
    static const auto* table = [] {
        static uint8_t values[65536];
        for (std::uint32_t h = 0; h < 65536; ++h) values[h] = unorm8(half_to_float(static_cast<std::uint16_t>(h)));
        return values;
    }();
    return table;
}

template <int Out, int C0, int C1, int C2, int C3>
void float_kernel(const byte* source, byte* destination, size_t pixels) {
    auto* __restrict d = reinterpret_cast<uint8_t*>(destination);
    constexpr int map[4] = {C0, C1, C2, C3};
    for (size_t p = 0; p < pixels; ++p) {
        float in[4];
        std::memcpy(in, source + p * 16, 16);
        for (int c = 0; c < Out; ++c) d[p * Out + c] = map[c] == kOpaque ? 255 : unorm8(in[map[c]]);
    }
}

template <int Out, int C0, int C1, int C2, int C3>
void half_kernel(const byte* source, byte* destination, size_t pixels) {
    const uint8_t* table = half_to_unorm8_table();
    auto* __restrict d = reinterpret_cast<uint8_t*>(destination);
    constexpr int map[4] = {C0, C1, C2, C3};
    for (size_t p = 0; p < pixels; ++p) {
        std::uint16_t in[4];
        std::memcpy(in, source + p * 8, 8);
        for (int c = 0; c < Out; ++c) d[p * Out + c] = map[c] == kOpaque ? 255 : table[in[map[c]]];
    }
}

}  // namespace

RowKernel bgra8_to_rgba8() { return word_kernel<true, false>; }
RowKernel rgbx8_to_rgba8() { return word_kernel<false, true>; }
RowKernel bgrx8_to_rgba8() { return word_kernel<true, true>; }
RowKernel rgb8_to_rgba8() { return shuffle_bytes<3, 4, 0, 1, 2, kOpaque>; }
RowKernel bgr8_to_rgba8() { return shuffle_bytes<3, 4, 2, 1, 0, kOpaque>; }
RowKernel gray8_to_rgba8() { return gray_kernel; }
RowKernel rgba8_to_rgb8() { return shuffle_bytes<4, 3, 0, 1, 2, 0>; }
RowKernel rgba8_to_bgr8() { return shuffle_bytes<4, 3, 2, 1, 0, 0>; }

RowKernel rgba32f_to(EightBitLayout layout) {
    switch (layout) {
        case EightBitLayout::rgba: return float_kernel<4, 0, 1, 2, 3>;
        case EightBitLayout::bgra: return float_kernel<4, 2, 1, 0, 3>;
        case EightBitLayout::rgbx: return float_kernel<4, 0, 1, 2, kOpaque>;
        case EightBitLayout::bgrx: return float_kernel<4, 2, 1, 0, kOpaque>;
        case EightBitLayout::rgb: return float_kernel<3, 0, 1, 2, 0>;
        case EightBitLayout::bgr: return float_kernel<3, 2, 1, 0, 0>;
    }
    return nullptr;
}

RowKernel rgba16f_to(EightBitLayout layout) {
    switch (layout) {
        case EightBitLayout::rgba: return half_kernel<4, 0, 1, 2, 3>;
        case EightBitLayout::bgra: return half_kernel<4, 2, 1, 0, 3>;
        case EightBitLayout::rgbx: return half_kernel<4, 0, 1, 2, kOpaque>;
        case EightBitLayout::bgrx: return half_kernel<4, 2, 1, 0, kOpaque>;
        case EightBitLayout::rgb: return half_kernel<3, 0, 1, 2, 0>;
        case EightBitLayout::bgr: return half_kernel<3, 2, 1, 0, 0>;
    }
    return nullptr;
}

}  // namespace spout::image
