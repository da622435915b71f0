#include "runtime/TimerUtil.h"

TimerUtil::TimerUtil(double seconds, std::function<Clock::time_point()> now)
    : m_period(seconds), m_now(std::move(now)), m_last(m_now()) {}

bool TimerUtil::timeOverLimit() {
    const std::chrono::duration<double> elapsed = m_now() - m_last;
    if (elapsed.count() > m_period) {
        // The next period starts now, not on a fixed grid.
        m_last = m_now();
        return true;
    }
    return false;
}
