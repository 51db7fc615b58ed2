/*
 * Maps a file descriptor shared and hands the address to a reference-counted Region, whose
 * destructor unmaps it and drops its SIGBUS guard, so the memory stays mapped while any Mapping or
 * keep_mapped token holds it.
 */
#include "base/mapping.h"

#include <sys/mman.h>

#include <cerrno>
#include <limits>

#include "base/sigbus_guard.h"

namespace spout::base {

Mapping::Mapping(void* address, std::size_t size) {
    if (!address) return;
    try {
        region_ = std::make_shared<const Region>(address, size);
    } catch (...) {
        ::munmap(address, size);  // nobody else will
        throw;
    }
}

Mapping::Region::Region(void* address, std::size_t size) : address(address), size(size) { guard_range(address, size); }

Mapping::Region::~Region() {
    ::munmap(address, size);
    unguard_range(address);
}

Mapping map_fd(int fd, std::uint64_t size, Access access) {
    // The upper bound keeps the casts below from truncating where size_t is narrower than 64 bits.
    if (size == 0 || size > std::numeric_limits<std::size_t>::max()) {
        errno = EINVAL;
        return Mapping();
    }
    const int protection = access == Access::read_write ? PROT_READ | PROT_WRITE : PROT_READ;
    void* address = ::mmap(nullptr, static_cast<std::size_t>(size), protection, MAP_SHARED, fd, 0);
    if (address == MAP_FAILED) return Mapping();
    return Mapping(address, static_cast<std::size_t>(size));
}

}  // namespace spout::base
