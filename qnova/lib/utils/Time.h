#pragma once
// An instant with nanosecond resolution, and the shared, replaceable clock
// behind now(). Values are plain; the shared clock may be read and replaced
// from any thread.

#include <chrono>
#include <compare>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "qnova/lib/utils/Duration.h"
#include "qnova/lib/utils/SystemClock.h"

namespace qnova_lib {

class Time {
public:
    Time() = default;  // the epoch
    explicit Time(std::chrono::system_clock::time_point timePoint) : mTimePoint(timePoint) {}

    Time operator+(const Duration& duration) const;
    Time operator-(const Duration& duration) const;
    // Truncated toward zero to whole microseconds.
    Duration operator-(const Time& other) const;

    // All six comparisons, by the time point (nanoseconds).
    auto operator<=>(const Time&) const = default;

    // From the shared clock, a SystemClock made on first use unless one was installed.
    static Time now();
    static void useClock(std::shared_ptr<SystemClock> clock);

    // Since the epoch, truncated toward zero.
    std::int64_t epochSeconds() const;
    std::int64_t epochMillis() const;
    std::int64_t epochMicros() const;

    // UTC, floored to whole seconds: "1970-01-01T00:00:00Z".
    std::string toIso8601() const;
    std::chrono::system_clock::time_point toChrono() const { return mTimePoint; }

    static Time fromEpochSeconds(std::uint32_t seconds);
    static Time fromEpochMillis(std::uint64_t millis);
    static Time fromEpochMicros(std::uint64_t micros);

private:
    std::chrono::system_clock::time_point mTimePoint{};

    // Both are constant-initialised, so now() is safe even from the
    // constructors of other static objects.
    static std::mutex mClockMutex;
    static std::shared_ptr<SystemClock> mClock;
};

// {"@timestamp": "<toIso8601>"}
void to_json(nlohmann::json& j, const Time& time);
// "@timestamp" as an unsigned number of milliseconds since the epoch; a count
// the instant cannot hold fails with the JSON library's out_of_range (406).
void from_json(const nlohmann::json& j, Time& time);

}  // namespace qnova_lib
