/*
 * Checks that formatUtc renders second counts from the epoch in UTC, including a negative count
 * landing before 1970.
 */
#include "qnova/lib/utils/CalendarTime.h"

#include <gtest/gtest.h>

using qnova_lib::CalendarTime;

TEST(CalendarTimeTest, FormatsUtc) {
    EXPECT_EQ(CalendarTime::formatUtc(0, "%Y-%m-%dT%H:%M:%SZ"), "1970-01-01T00:00:00Z");
    EXPECT_EQ(CalendarTime::formatUtc(90061, "%FT%T.0000Z"), "1970-01-02T01:01:01.0000Z");
    EXPECT_EQ(CalendarTime::formatUtc(-1, "%F %T"), "1969-12-31 23:59:59");
}
