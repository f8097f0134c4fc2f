#pragma once

#include <atomic>
#include <concepts>
#include <limits>
#include <type_traits>
#include <utility>

namespace cw::platform {

// Counters and sizes that must never wrap: they stop at the type's bounds instead.

template <std::integral T>
constexpr T saturating_add(T a, T b) noexcept {
    T result;
    if (!__builtin_add_overflow(a, b, &result)) return result;
    if constexpr (std::is_signed_v<T>) {
        return b < 0 ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
    } else {
        return std::numeric_limits<T>::max();
    }
}

template <std::integral T>
constexpr T saturating_sub(T a, T b) noexcept {
    T result;
    if (!__builtin_sub_overflow(a, b, &result)) return result;
    if constexpr (std::is_signed_v<T>) {
        return b < 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
    } else {
        return T{0};
    }
}

template <std::integral T>
constexpr T saturating_mul(T a, T b) noexcept {
    T result;
    if (!__builtin_mul_overflow(a, b, &result)) return result;
    if constexpr (std::is_signed_v<T>) {
        return (a < 0) != (b < 0) ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
    } else {
        return std::numeric_limits<T>::max();
    }
}

/// `value` converted to `To`, clamped to its range (e.g. a u64 count into a u32 wire field).
template <std::integral To, std::integral From>
constexpr To saturating_cast(From value) noexcept {
    if (std::cmp_less(value, std::numeric_limits<To>::min())) return std::numeric_limits<To>::min();
    if (std::cmp_greater(value, std::numeric_limits<To>::max())) return std::numeric_limits<To>::max();
    return static_cast<To>(value);
}

/// Adds `amount` to a counter shared between threads, stopping at the maximum; returns the new value.
template <std::unsigned_integral T>
T saturating_fetch_add(std::atomic<T>& counter, T amount) noexcept {
    T current = counter.load(std::memory_order_relaxed);
    T next;
    do {
        next = saturating_add(current, amount);
        if (next == current) return current;
    } while (!counter.compare_exchange_weak(current, next, std::memory_order_relaxed));
    return next;
}

}  // namespace cw::platform
