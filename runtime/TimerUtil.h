#pragma once
// ITimer on the monotonic clock: setting the wall clock back must not stall
// aggregation windows and collections. Used by the one thread of its owner.

#include <chrono>
#include <functional>

#include "runtime/ITimer.h"

class TimerUtil : public ITimer {
public:
    using Clock = std::chrono::steady_clock;

    explicit TimerUtil(double seconds, std::function<Clock::time_point()> now = &Clock::now);
    bool timeOverLimit() override;

private:
    double m_period;
    std::function<Clock::time_point()> m_now;  // tests drive time themselves
    Clock::time_point m_last;
};
