/*
 * Time wraps a system_clock time point, and its arithmetic and epoch getters convert through
 * std::chrono. now() reads a process-wide SystemClock that is guarded by mClockMutex and can be
 * swapped with useClock. The JSON formats differ: to_json writes the ISO text, while from_json
 * takes an integer millisecond count.
 */
#include "qnova/lib/utils/Time.h"

#include <ctime>

#include <nlohmann/json.hpp>

#include "qnova/lib/utils/CalendarTime.h"
#include "qnova/lib/utils/JsonReader.h"

namespace qnova_lib {

using std::chrono::duration_cast;
using std::chrono::system_clock;

namespace {

// The largest count of milliseconds that a time point can hold.
constexpr std::uint64_t MAX_EPOCH_MILLIS = static_cast<std::uint64_t>(
    duration_cast<std::chrono::milliseconds>(system_clock::duration::max()).count());

}  // namespace

// The clock starts empty, and now() creates the default SystemClock on its first call.
std::mutex Time::mClockMutex;
std::shared_ptr<SystemClock> Time::mClock;

Time Time::operator+(const Duration& duration) const {
    return Time(mTimePoint + std::chrono::microseconds(duration.micros()));
}

Time Time::operator-(const Duration& duration) const {
    return Time(mTimePoint - std::chrono::microseconds(duration.micros()));
}

// The nanosecond difference is truncated: 1500 ns gives 1 µs, and -1500 ns gives -1 µs.
Duration Time::operator-(const Time& other) const {
    return Duration(duration_cast<std::chrono::microseconds>(mTimePoint - other.mTimePoint));
}

Time Time::now() {
    std::shared_ptr<SystemClock> clock;
    {
        std::lock_guard<std::mutex> lock(mClockMutex);
        // This also recreates the default clock after useClock(nullptr) has cleared it.
        if (!mClock) {
            mClock = std::make_shared<SystemClock>();
        }
        clock = mClock;
    }
    // Read outside the lock on a share of our own: a clock replaced meanwhile
    // stays alive until this call is done with it.
    return fromEpochMicros(clock->microseconds());
}

void Time::useClock(std::shared_ptr<SystemClock> clock) {
    std::lock_guard<std::mutex> lock(mClockMutex);
    // A now() call already holding the previous clock keeps its own share of it, so the swap never
    // frees a clock that is still being read.
    mClock = std::move(clock);
}

std::int64_t Time::epochSeconds() const {
    return duration_cast<std::chrono::seconds>(mTimePoint.time_since_epoch()).count();
}

std::int64_t Time::epochMillis() const {
    return duration_cast<std::chrono::milliseconds>(mTimePoint.time_since_epoch()).count();
}

std::int64_t Time::epochMicros() const {
    return duration_cast<std::chrono::microseconds>(mTimePoint.time_since_epoch()).count();
}

std::string Time::toIso8601() const {
    // floor, not duration_cast: an instant just before the epoch belongs to
    // the second 1969-12-31T23:59:59, not to 00:00:00.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(mTimePoint.time_since_epoch());
    return CalendarTime::formatUtc(static_cast<std::time_t>(seconds.count()), "%FT%TZ");
}

// A uint32_t count of seconds reaches only about 136 years past the epoch, into 2106.
Time Time::fromEpochSeconds(std::uint32_t seconds) {
    return Time(system_clock::time_point(std::chrono::seconds(seconds)));
}

Time Time::fromEpochMillis(std::uint64_t millis) {
    // The unsigned count is cast to int64_t, so a value above INT64_MAX turns negative; from_json
    // checks against MAX_EPOCH_MILLIS before calling this.
    return Time(system_clock::time_point(
        duration_cast<system_clock::duration>(std::chrono::milliseconds(static_cast<std::int64_t>(millis)))));
}

Time Time::fromEpochMicros(std::uint64_t micros) {
    return Time(system_clock::time_point(
        duration_cast<system_clock::duration>(std::chrono::microseconds(static_cast<std::int64_t>(micros)))));
}

void to_json(nlohmann::json& j, const Time& time) {
    j = nlohmann::json{{"@timestamp", time.toIso8601()}};
}

void from_json(const nlohmann::json& j, Time& time) {
    const nlohmann::json& value = j.at("@timestamp");
    const auto millis = JsonReader::integer<std::uint64_t>(value);
    // The bound keeps the conversion of milliseconds into system_clock ticks from overflowing;
    // with nanosecond ticks it is about 9.2e15 ms.
    if (millis > MAX_EPOCH_MILLIS) {
        JsonReader::throwOutOfRange(value);
    }
    time = Time::fromEpochMillis(millis);
}

}  // namespace qnova_lib
