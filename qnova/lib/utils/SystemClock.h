#pragma once
// The wall clock behind qnova_lib::Time::now. A replacement (tests, replays)
// derives from it and overrides the getters; it is shared by every thread
// that asks for the time, so overrides must be safe to call concurrently.

#include <cstdint>

namespace qnova_lib {

class SystemClock {
public:
    virtual ~SystemClock() = default;
    // Time since the epoch, truncated toward zero.
    virtual std::uint64_t milliseconds() const;
    virtual std::uint64_t microseconds() const;
    // The system clock cannot be set: always throws qnova_lib::Exception.
    virtual void milliseconds(std::uint64_t value);
};

}  // namespace qnova_lib
