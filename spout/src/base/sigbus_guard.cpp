#include "base/sigbus_guard.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace spout::base {
namespace {

// Ranges are read by the signal handler, so they live in a fixed table of
// atomics: start 0 marks a free row. A process with more mappings than rows
// leaves the extra ones unguarded (segments are sealed, so only a registry
// that another process shrinks can fault).
constexpr std::size_t kRows = 512;
std::atomic<std::uintptr_t> row_start[kRows];
std::atomic<std::uintptr_t> row_end[kRows];
struct sigaction previous_action = {};

void forward(int signal, siginfo_t* info, void* context) {
    if (previous_action.sa_flags & SA_SIGINFO) {
        if (previous_action.sa_sigaction) previous_action.sa_sigaction(signal, info, context);
        return;
    }
    if (previous_action.sa_handler == SIG_IGN) return;
    if (previous_action.sa_handler == SIG_DFL || previous_action.sa_handler == nullptr) {
        // Back to the default: the faulting instruction runs again and the
        // process dies of the fault as it would have without us.
        struct sigaction fallback = {};
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        ::sigaction(SIGBUS, &fallback, nullptr);
        return;
    }
    previous_action.sa_handler(signal);
}

void on_sigbus(int signal, siginfo_t* info, void* context) {
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    for (std::size_t row = 0; row < kRows; ++row) {
        const std::uintptr_t start = row_start[row].load(std::memory_order_acquire);
        if (start == 0 || address < start || address >= row_end[row].load(std::memory_order_acquire)) continue;
        const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
        void* base = static_cast<std::byte*>(info->si_addr) - (address & (page - 1));
        if (::mmap(base, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
            return;
        }
        break;
    }
    forward(signal, info, context);
}

void install() {
    struct sigaction action = {};
    action.sa_sigaction = on_sigbus;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, &previous_action);
}

}  // namespace

void guard_range(const void* address, std::size_t size) {
    static std::once_flag installed;
    std::call_once(installed, install);
    const auto start = reinterpret_cast<std::uintptr_t>(address);
    for (std::size_t row = 0; row < kRows; ++row) {
        std::uintptr_t expected = 0;
        if (row_start[row].compare_exchange_strong(expected, std::uintptr_t{1}, std::memory_order_acq_rel)) {
            // Reserved with 1 (no mapping starts at address 1); the end first.
            row_end[row].store(start + size, std::memory_order_release);
            row_start[row].store(start, std::memory_order_release);
            return;
        }
    }
}

void unguard_range(const void* address) {
    const auto start = reinterpret_cast<std::uintptr_t>(address);
    for (std::size_t row = 0; row < kRows; ++row) {
        if (row_start[row].load(std::memory_order_acquire) == start) {
            row_end[row].store(0, std::memory_order_release);
            row_start[row].store(0, std::memory_order_release);
            return;
        }
    }
}

}  // namespace spout::base
