#pragma once
// Period test of the timed collectors and of the aggregation window.

class ITimer {
public:
    virtual ~ITimer() = default;
    // True when strictly more than the period has passed since the timer was
    // made or last answered true; a true answer restarts the period.
    virtual bool timeOverLimit() = 0;
};
