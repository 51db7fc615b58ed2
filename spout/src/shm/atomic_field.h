// Atomic access to fields of the shared layout, which are plain integers in
// memory that other processes map. Receivers map segments read-only, so loads
// must work on const memory: on the platforms this library supports
// (x86_64, aarch64) lock-free 32/64-bit atomic loads are plain loads.
#pragma once

#include <atomic>
#include <cstdint>

namespace spout::shm {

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

}  // namespace spout::shm
