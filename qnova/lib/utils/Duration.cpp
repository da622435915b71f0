#include "qnova/lib/utils/Duration.h"

#include "qnova/lib/utils/Time.h"

namespace qnova_lib {

using std::chrono::duration_cast;

Time Duration::operator+(const Time& time) const {
    return time + *this;
}

std::int64_t Duration::seconds() const {
    return duration_cast<std::chrono::seconds>(mDuration).count();
}

std::int64_t Duration::millis() const {
    return duration_cast<std::chrono::milliseconds>(mDuration).count();
}

// The scaling is done in unsigned arithmetic, where a count beyond the range
// wraps instead of being undefined.
Duration Duration::fromSeconds(std::uint32_t seconds) {
    return fromMicros(static_cast<std::uint64_t>(seconds) * 1000000U);
}

Duration Duration::fromMillis(std::uint64_t millis) {
    return fromMicros(millis * 1000U);
}

Duration Duration::fromMicros(std::uint64_t micros) {
    return Duration(std::chrono::microseconds(static_cast<std::int64_t>(micros)));
}

}  // namespace qnova_lib
