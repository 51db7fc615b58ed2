#include "base/own_pid.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <new>

namespace spout::base {
namespace {

// The remembered id, or nullptr when the kernel cannot wipe it on fork.
std::atomic<std::int32_t>* remembered_pid() {
    static std::atomic<std::int32_t>* const page = []() -> std::atomic<std::int32_t>* {
        const long page_bytes = ::sysconf(_SC_PAGESIZE);
        const auto bytes = static_cast<std::size_t>(page_bytes > 0 ? page_bytes : 4096);
        void* memory = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) return nullptr;
        if (::madvise(memory, bytes, MADV_WIPEONFORK) != 0) {
            ::munmap(memory, bytes);
            return nullptr;
        }
        // Lives as long as the process; zero (no id yet) until first asked.
        return new (memory) std::atomic<std::int32_t>(0);
    }();
    return page;
}

}  // namespace

std::int32_t own_pid() {
    std::atomic<std::int32_t>* remembered = remembered_pid();
    if (!remembered) return static_cast<std::int32_t>(::getpid());
    std::int32_t pid = remembered->load(std::memory_order_relaxed);
    if (pid == 0) {
        // First call here, or the first in a forked child (its page is zero).
        pid = static_cast<std::int32_t>(::getpid());
        remembered->store(pid, std::memory_order_relaxed);
    }
    return pid;
}

}  // namespace spout::base
