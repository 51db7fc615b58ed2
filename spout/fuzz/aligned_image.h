// The fuzzer's bytes copied into memory aligned like a mapping, so that the
// validators see what they would see in a real shared-memory object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

class AlignedImage {
public:
    AlignedImage(const std::uint8_t* data, std::size_t size) : words_((size + 7) / 8 + 1), size_(size) {
        if (size) std::memcpy(words_.data(), data, size);
    }
    std::byte* data() { return reinterpret_cast<std::byte*>(words_.data()); }
    std::size_t size() const { return size_; }

private:
    std::vector<std::uint64_t> words_;
    std::size_t size_;
};
