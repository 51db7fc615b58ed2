#include "image/row_kernels.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define SPOUT_X86_KERNELS 1
#endif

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

#ifdef SPOUT_X86_KERNELS
// Three-byte and four-byte pixels convert with one byte shuffle per four
// pixels, which the vectoriser finds only for some layouts; baseline x86-64
// lacks the instruction, so these are picked when the processor has it.
bool has_ssse3() {
    static const bool supported = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("ssse3") != 0;
    }();
    return supported;
}

// Four pixels per step from 16 loaded bytes, 12 of them used: the loop
// stops while 16 bytes are still inside the row.
template <int C0, int C1, int C2>
__attribute__((target("ssse3"))) void three_to_four_ssse3(const byte* source, byte* destination, size_t pixels) {
    const __m128i mask = _mm_setr_epi8(C0, C1, C2, -1, 3 + C0, 3 + C1, 3 + C2, -1, 6 + C0, 6 + C1, 6 + C2, -1, 9 + C0,
                                       9 + C1, 9 + C2, -1);
    const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xff000000u));
    size_t p = 0;
    for (; p + 6 <= pixels; p += 4) {
        const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + p * 3));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + p * 4),
                         _mm_or_si128(_mm_shuffle_epi8(in, mask), alpha));
    }
    shuffle_bytes<3, 4, C0, C1, C2, kOpaque>(source + p * 3, destination + p * 4, pixels - p);
}

// Four pixels per step into 16 stored bytes, the last 4 of which the next
// step overwrites: the loop stops while 16 bytes are still inside the row.
template <int C0, int C1, int C2>
__attribute__((target("ssse3"))) void four_to_three_ssse3(const byte* source, byte* destination, size_t pixels) {
    const __m128i mask = _mm_setr_epi8(C0, C1, C2, 4 + C0, 4 + C1, 4 + C2, 8 + C0, 8 + C1, 8 + C2, 12 + C0, 12 + C1,
                                       12 + C2, -1, -1, -1, -1);
    size_t p = 0;
    for (; p + 6 <= pixels; p += 4) {
        const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + p * 4));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + p * 3), _mm_shuffle_epi8(in, mask));
    }
    shuffle_bytes<4, 3, C0, C1, C2, 0>(source + p * 4, destination + p * 3, pixels - p);
}
#endif

template <int C0, int C1, int C2>
RowKernel three_to_four() {
#ifdef SPOUT_X86_KERNELS
    if (has_ssse3()) return three_to_four_ssse3<C0, C1, C2>;
#endif
    return shuffle_bytes<3, 4, C0, C1, C2, kOpaque>;
}

template <int C0, int C1, int C2>
RowKernel four_to_three() {
#ifdef SPOUT_X86_KERNELS
    if (has_ssse3()) return four_to_three_ssse3<C0, C1, C2>;
#endif
    return shuffle_bytes<4, 3, C0, C1, C2, 0>;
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
    // Two selects the vectoriser turns into max and min; the first
    // comparison is false for NaN, which gives 0.
    float clamped = value > 0.0f ? value : 0.0f;
    clamped = clamped < 1.0f ? clamped : 1.0f;
    return static_cast<uint8_t>(static_cast<int>(round_even(clamped * 255.0f)));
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

// Float pixels are turned into RGBA8 a chunk at a time, in a loop over
// plain channels that vectorises, and the chunk (in cache) then goes through
// the RGBA8 kernel of the layout asked for.
constexpr size_t kChunkPixels = 64;

void copy_rgba8(const byte* source, byte* destination, size_t pixels) { std::memcpy(destination, source, pixels * 4); }

template <void (*Finish)(const byte*, byte*, size_t), int OutBytes>
void float_kernel(const byte* source, byte* destination, size_t pixels) {
    float in[kChunkPixels * 4];
    byte rgba[kChunkPixels * 4];
    for (size_t done = 0; done < pixels; done += kChunkPixels) {
        const size_t count = pixels - done < kChunkPixels ? pixels - done : kChunkPixels;
        std::memcpy(in, source + done * 16, count * 16);
        for (size_t i = 0; i < count * 4; ++i) rgba[i] = static_cast<byte>(unorm8(in[i]));
        Finish(rgba, destination + done * OutBytes, count);
    }
}

template <void (*Finish)(const byte*, byte*, size_t), int OutBytes>
void half_kernel(const byte* source, byte* destination, size_t pixels) {
    const uint8_t* table = half_to_unorm8_table();
    std::uint16_t in[kChunkPixels * 4];
    byte rgba[kChunkPixels * 4];
    for (size_t done = 0; done < pixels; done += kChunkPixels) {
        const size_t count = pixels - done < kChunkPixels ? pixels - done : kChunkPixels;
        std::memcpy(in, source + done * 8, count * 8);
        for (size_t i = 0; i < count * 4; ++i) rgba[i] = static_cast<byte>(table[in[i]]);
        Finish(rgba, destination + done * OutBytes, count);
    }
}

}  // namespace

RowKernel bgra8_to_rgba8() { return word_kernel<true, false>; }
RowKernel rgbx8_to_rgba8() { return word_kernel<false, true>; }
RowKernel bgrx8_to_rgba8() { return word_kernel<true, true>; }
RowKernel rgb8_to_rgba8() { return three_to_four<0, 1, 2>(); }
RowKernel bgr8_to_rgba8() { return three_to_four<2, 1, 0>(); }
RowKernel gray8_to_rgba8() { return gray_kernel; }
RowKernel rgba8_to_rgb8() { return four_to_three<0, 1, 2>(); }
RowKernel rgba8_to_bgr8() { return four_to_three<2, 1, 0>(); }
RowKernel rgb8_to_bgr8() { return shuffle_bytes<3, 3, 2, 1, 0, 0>; }

namespace {

// The last step of a float kernel: RGBA8 into the layout asked for. The
// three-byte ones use the portable loop here, their input being in cache.
template <template <void (*)(const byte*, byte*, size_t), int> class Kernel>
RowKernel float_to(EightBitLayout layout) {
    switch (layout) {
        case EightBitLayout::rgba:
            return Kernel<copy_rgba8, 4>::run;
        case EightBitLayout::bgra:
            return Kernel<word_kernel<true, false>, 4>::run;
        case EightBitLayout::rgbx:
            return Kernel<word_kernel<false, true>, 4>::run;
        case EightBitLayout::bgrx:
            return Kernel<word_kernel<true, true>, 4>::run;
        case EightBitLayout::rgb:
            return Kernel<shuffle_bytes<4, 3, 0, 1, 2, 0>, 3>::run;
        case EightBitLayout::bgr:
            return Kernel<shuffle_bytes<4, 3, 2, 1, 0, 0>, 3>::run;
    }
    return nullptr;
}

template <void (*Finish)(const byte*, byte*, size_t), int OutBytes>
struct FloatKernel {
    static void run(const byte* s, byte* d, size_t n) { float_kernel<Finish, OutBytes>(s, d, n); }
};
template <void (*Finish)(const byte*, byte*, size_t), int OutBytes>
struct HalfKernel {
    static void run(const byte* s, byte* d, size_t n) { half_kernel<Finish, OutBytes>(s, d, n); }
};

}  // namespace

RowKernel rgba32f_to(EightBitLayout layout) { return float_to<FloatKernel>(layout); }
RowKernel rgba16f_to(EightBitLayout layout) { return float_to<HalfKernel>(layout); }

}  // namespace spout::image
