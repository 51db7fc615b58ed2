#include "image/streaming_copy.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace spout::image {
namespace {

constexpr std::size_t kUnknownCacheThreshold = std::size_t{4} << 20;

// The largest cache of the first processor, from sysfs ("8192K"); 0 when
// unreadable. The processor's own report (sysconf) can be the host's in a
// virtual machine, several times the guest's share.
std::size_t last_level_cache_bytes() {
    std::size_t largest = 0;
    for (int index = 0; index < 8; ++index) {
        std::ifstream file("/sys/devices/system/cpu/cpu0/cache/index" + std::to_string(index) + "/size");
        std::string text;
        if (!(file >> text)) break;
        std::size_t value = 0;
        const auto [unit, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        const std::string_view suffix(unit, static_cast<std::size_t>(text.data() + text.size() - unit));
        const int shift = suffix == "K" ? 10 : suffix == "M" ? 20 : suffix.empty() ? 0 : -1;
        // Unreadable, or too large to be a cache: skipped.
        if (error != std::errc() || shift < 0 || value > (std::size_t{1} << 40)) continue;
        largest = std::max(largest, value << shift);
    }
    return largest;
}

}  // namespace

std::size_t streaming_threshold() {
    static const std::size_t threshold = [] {
        const std::size_t cache = last_level_cache_bytes();
        return cache ? cache / 2 : kUnknownCacheThreshold;
    }();
    return threshold;
}

void streaming_copy(std::byte* destination, const std::byte* source, std::size_t bytes) {
#if defined(__SSE2__)
    // Streaming stores take aligned 16-byte blocks: the unaligned head and the
    // tail go through memcpy.
    const std::size_t head = std::min(bytes, (16 - reinterpret_cast<std::uintptr_t>(destination) % 16) % 16);
    std::memcpy(destination, source, head);
    destination += head;
    source += head;
    bytes -= head;
    const std::size_t blocks = bytes / 64;
    for (std::size_t block = 0; block < blocks; ++block) {
        const auto* from = reinterpret_cast<const __m128i*>(source);
        auto* to = reinterpret_cast<__m128i*>(destination);
        const __m128i a = _mm_loadu_si128(from), b = _mm_loadu_si128(from + 1);
        const __m128i c = _mm_loadu_si128(from + 2), d = _mm_loadu_si128(from + 3);
        _mm_stream_si128(to, a);
        _mm_stream_si128(to + 1, b);
        _mm_stream_si128(to + 2, c);
        _mm_stream_si128(to + 3, d);
        source += 64;
        destination += 64;
    }
    std::memcpy(destination, source, bytes - blocks * 64);
#else
    std::memcpy(destination, source, bytes);
#endif
}

void streaming_done() {
#if defined(__SSE2__)
    _mm_sfence();
#endif
}

}  // namespace spout::image
