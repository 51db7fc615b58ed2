// Atomic access to fields of the shared layout, which are plain integers in
// memory that other processes map. Receivers map segments read-only, so loads
// must work on const memory: on the platforms this library supports
// (x86_64, aarch64) lock-free 32/64-bit atomic loads are plain loads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace spout::base {

template <typename T>
inline T atomic_load(const T& field, std::memory_order order) {
    static_assert(std::atomic_ref<T>::is_always_lock_free);
    return std::atomic_ref<T>(const_cast<T&>(field)).load(order);
}

template <typename T>
inline void atomic_store(T& field, T value, std::memory_order order) {
    static_assert(std::atomic_ref<T>::is_always_lock_free);
    std::atomic_ref<T>(field).store(value, order);
}

template <typename T>
inline T atomic_fetch_add(T& field, T value, std::memory_order order) {
    static_assert(std::atomic_ref<T>::is_always_lock_free);
    return std::atomic_ref<T>(field).fetch_add(value, order);
}

// Copies between shared memory and private memory in relaxed 8-byte atomic
// accesses: data that a seqlock guards is read while its writer may be
// changing it, and only the sequence check decides whether the copy counts.
// `bytes` is a multiple of 8 and both addresses are 8-byte aligned.
inline void atomic_copy_out(void* to, const void* from, std::size_t bytes) {
    auto* out = static_cast<std::uint64_t*>(to);
    const auto* in = static_cast<const std::uint64_t*>(from);
    for (std::size_t i = 0; i < bytes / 8; ++i) out[i] = atomic_load(in[i], std::memory_order_relaxed);
}
inline void atomic_copy_in(void* to, const void* from, std::size_t bytes) {
    auto* out = static_cast<std::uint64_t*>(to);
    const auto* in = static_cast<const std::uint64_t*>(from);
    for (std::size_t i = 0; i < bytes / 8; ++i) atomic_store(out[i], in[i], std::memory_order_relaxed);
}

}  // namespace spout::base
