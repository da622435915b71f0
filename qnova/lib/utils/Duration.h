#pragma once
// A signed span of time in microseconds; a plain value, any thread. The
// arithmetic does not check the 64-bit count for overflow.

#include <chrono>
#include <compare>
#include <cstdint>

namespace qnova_lib {

class Time;

class Duration {
public:
    Duration() = default;  // zero
    explicit Duration(std::chrono::microseconds duration) : mDuration(duration) {}

    Duration operator+(const Duration& other) const { return Duration(mDuration + other.mDuration); }
    Duration operator-(const Duration& other) const { return Duration(mDuration - other.mDuration); }
    // The same instant as `time + *this`.
    Time operator+(const Time& time) const;

    // All six comparisons, by the microsecond count.
    auto operator<=>(const Duration&) const = default;

    // Whole units, truncated toward zero.
    std::int64_t seconds() const;
    std::int64_t millis() const;
    std::int64_t micros() const { return mDuration.count(); }

    static Duration fromSeconds(std::uint32_t seconds);
    static Duration fromMillis(std::uint64_t millis);
    static Duration fromMicros(std::uint64_t micros);

private:
    std::chrono::microseconds mDuration{0};
};

}  // namespace qnova_lib
