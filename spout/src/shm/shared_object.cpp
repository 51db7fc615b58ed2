#include "shm/shared_object.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "shm/sigbus_guard.h"

namespace spout::shm {
namespace {

bool valid_namespace(std::string_view ns) {
    if (ns.empty() || ns.size() > 32) return false;
    for (char c : ns) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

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
    if (size == 0 || size > std::numeric_limits<std::size_t>::max()) {
        errno = EINVAL;
        return Mapping();
    }
    const int protection = access == Access::read_write ? PROT_READ | PROT_WRITE : PROT_READ;
    void* address = ::mmap(nullptr, static_cast<std::size_t>(size), protection, MAP_SHARED, fd, 0);
    if (address == MAP_FAILED) return Mapping();
    return Mapping(address, static_cast<std::size_t>(size));
}

std::string object_name_prefix() {
    std::string prefix = "spout-" + std::to_string(::geteuid());
    if (const char* ns = std::getenv("SPOUT_NAMESPACE"); ns && valid_namespace(ns)) {
        prefix += '-';
        prefix += ns;
    }
    return prefix;
}

}  // namespace spout::shm
