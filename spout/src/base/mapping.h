// A shared-memory mapping that unmaps itself. Every mapping of the library
// is guarded against SIGBUS (sigbus_guard.h) while it exists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace spout::base {

class Mapping {
public:
    Mapping() = default;
    Mapping(void* address, std::size_t size);
    ~Mapping() = default;
    Mapping(Mapping&& other) noexcept = default;
    Mapping& operator=(Mapping&& other) noexcept = default;
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;

    std::byte* data() const { return region_ ? static_cast<std::byte*>(region_->address) : nullptr; }
    std::size_t size() const { return region_ ? region_->size : 0; }
    bool valid() const { return region_ != nullptr; }
    // This mapping lets go of the memory: unmapped now, unless a token of
    // keep_mapped() is still held.
    void reset() { region_.reset(); }

    // Keeps the memory mapped for as long as the token lives, even after
    // this mapping is reset or destroyed: memory lent to a caller who may
    // still touch it once the library has moved on must not vanish under
    // them. Null for an invalid mapping.
    std::shared_ptr<const void> keep_mapped() const { return region_; }

private:
    struct Region {
        void* address;
        std::size_t size;
        Region(void* address, std::size_t size);
        ~Region();  // unmaps
        Region(const Region&) = delete;
        Region& operator=(const Region&) = delete;
        Region(Region&&) = delete;
        Region& operator=(Region&&) = delete;
    };
    std::shared_ptr<const Region> region_;
};

enum class Access { read_only, read_write };

// Maps `size` bytes of `fd` shared; an invalid mapping (errno set) when the
// size is 0, does not fit size_t, or mmap fails.
Mapping map_fd(int fd, std::uint64_t size, Access access);

}  // namespace spout::base
