/*
 * Both getters read std::chrono::system_clock through one template, and the setter only throws.
 */
#include "qnova/lib/utils/SystemClock.h"

#include <chrono>

#include "qnova/lib/utils/Exception.h"

namespace qnova_lib {

namespace {

// Unit is a std::chrono duration, and duration_cast truncates toward zero, so 1999 µs gives 1 ms
// and 999 ms gives 0 s.
template <typename Unit>
std::uint64_t sinceEpoch() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<Unit>(std::chrono::system_clock::now().time_since_epoch()).count());
}

}  // namespace

std::uint64_t SystemClock::milliseconds() const {
    return sinceEpoch<std::chrono::milliseconds>();
}

std::uint64_t SystemClock::microseconds() const {
    return sinceEpoch<std::chrono::microseconds>();
}

void SystemClock::milliseconds(std::uint64_t /*value*/) {
    throw Exception("SystemClock: void Milliseconds(uint64_t) not implemented.", __FILE__, __LINE__);
}

}  // namespace qnova_lib
