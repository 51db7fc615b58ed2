// A shared-memory mapping that unmaps itself. Every mapping of the library
// is guarded against SIGBUS (sigbus_guard.h) while it exists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

namespace spout::shm {

class Mapping {
public:
    Mapping() = default;
    Mapping(void* address, std::size_t size);
    ~Mapping() { reset(); }
    Mapping(Mapping&& other) noexcept
        : address_(std::exchange(other.address_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    Mapping& operator=(Mapping&& other) noexcept {
        if (this != &other) {
            reset();
            address_ = std::exchange(other.address_, nullptr);
            size_ = std::exchange(other.size_, 0);
        }
        return *this;
    }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;

    std::byte* data() const { return static_cast<std::byte*>(address_); }
    std::size_t size() const { return size_; }
    bool valid() const { return address_ != nullptr; }
    void reset();

private:
    void* address_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace spout::shm
