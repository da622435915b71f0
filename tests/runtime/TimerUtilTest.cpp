/*
 * Checks TimerUtil::timeOverLimit against a test-set clock: it answers true only once strictly
 * more than the period has passed since construction or the last true answer, and each true
 * restarts the count.
 */
#include "runtime/TimerUtil.h"

#include <gtest/gtest.h>

TEST(TimerUtilTest, AnswersTrueOnlyAfterMoreThanThePeriod) {
    struct Step {
        int millis;  // clock reading since construction
        bool over;
    };
    struct Case {
        double period;
        std::vector<Step> steps;
    };
    // The true at 101 ms restarts the count, so 201 ms is exactly 100 ms later and false, while
    // 202 ms is true; a negative period is true even with no time passed.
    const Case cases[] = {
        {0.1, {{50, false}, {100, false}, {101, true}, {150, false}, {201, false}, {202, true}}},
        {0.0, {{0, false}, {1, true}, {1, false}, {2, true}}},
        {-1.0, {{0, true}, {0, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.period);
        TimerUtil::Clock::time_point now{};
        TimerUtil timer(c.period, [&] { return now; });
        for (const Step& s : c.steps) {
            SCOPED_TRACE(s.millis);
            now = TimerUtil::Clock::time_point{} + std::chrono::milliseconds(s.millis);
            EXPECT_EQ(timer.timeOverLimit(), s.over);
        }
    }
}
