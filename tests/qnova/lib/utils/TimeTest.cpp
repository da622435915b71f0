/*
 * Tests Duration and Time, the process-wide clock that Time::now reads, SystemClock, and Time's
 * JSON form. Durations and epoch counts truncate toward zero, the ISO text floors to whole
 * seconds, and differences of times truncate to microseconds. Time::useClock installs a clock
 * shared by the whole process, and nullptr lets the next now() make a system clock again. The
 * clock tests therefore use TimeClockTest, whose TearDown puts the system clock back. The JSON
 * writer emits ISO text while the reader takes a millisecond number, and a failed read leaves its
 * target as it was.
 */
#include "qnova/lib/utils/Time.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qnova/lib/utils/Duration.h"
#include "qnova/lib/utils/Exception.h"
#include "qnova/lib/utils/SystemClock.h"

using qnova_lib::Duration;
using qnova_lib::Time;
using namespace std::chrono_literals;

namespace {

// This clock is stuck at one microsecond count, and its milliseconds are that count divided by
// 1000 with the remainder dropped.
class FixedClock : public qnova_lib::SystemClock {
public:
    explicit FixedClock(std::uint64_t micros) : m_micros(micros) {}
    std::uint64_t milliseconds() const override { return m_micros / 1000; }
    std::uint64_t microseconds() const override { return m_micros; }

private:
    std::uint64_t m_micros;
};

// Puts the process's shared clock back to the system clock after each test.
class TimeClockTest : public ::testing::Test {
protected:
    void TearDown() override { Time::useClock(nullptr); }
};

// Builds a Time from a nanosecond offset, which lets the tests reach times before the epoch and
// below one microsecond.
Time at(std::chrono::nanoseconds sinceEpoch) {
    return Time(std::chrono::system_clock::time_point(sinceEpoch));
}

}  // namespace

TEST(DurationTest, TruncatesTowardZeroAndScalesFactories) {
    struct Case {
        const char* name;
        Duration duration;
        std::int64_t seconds, millis, micros;
    };
    // Truncation is toward zero: -1500 us is 0 whole seconds and -1 ms, not -1 s and -2 ms.
    // fromSeconds takes the largest 32-bit count, 4294967295, and its microseconds still fit in 64
    // bits.
    const Case cases[] = {
        {"default", Duration(), 0, 0, 0},
        {"-1500us", Duration(-1500us), 0, -1, -1500},
        {"-2500000us", Duration(-2500000us), -2, -2500, -2500000},
        {"fromSeconds(2)", Duration::fromSeconds(2), 2, 2000, 2000000},
        {"fromSeconds(max)", Duration::fromSeconds(4294967295U), 4294967295LL, 4294967295000LL,
         4294967295000000LL},
        {"fromMillis(1500)", Duration::fromMillis(1500), 1, 1500, 1500000},
        {"fromMicros(999)", Duration::fromMicros(999), 0, 0, 999},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.duration.seconds(), c.seconds);
        EXPECT_EQ(c.duration.millis(), c.millis);
        EXPECT_EQ(c.duration.micros(), c.micros);
    }
}

TEST(DurationTest, ArithmeticAndOrder) {
    const Duration a = Duration::fromMillis(3);
    const Duration b = Duration::fromMicros(500);
    EXPECT_EQ((a + b).micros(), 3500);
    EXPECT_EQ((b - a).micros(), -2500);
    EXPECT_TRUE(b < a && b <= a && a > b && a >= b && a != b);
    EXPECT_TRUE(a == Duration(3000us) && a <= Duration(3000us) && a >= Duration(3000us));
    // A Duration may stand on either side of a Time: 1 s plus 3 ms is 1003000 us.
    EXPECT_EQ((a + Time::fromEpochSeconds(1)).epochMicros(), 1003000);
    EXPECT_EQ(a + Time::fromEpochSeconds(1), Time::fromEpochSeconds(1) + a);
}

TEST(TimeTest, EpochCountsTruncateTowardZero) {
    struct Case {
        const char* name;
        Time time;
        std::int64_t seconds, millis, micros;
    };
    // Epoch counts truncate as well: 1999 us is 1 ms, and -1500 us is 0 s and -1 ms.
    const Case cases[] = {
        {"default", Time(), 0, 0, 0},
        {"fromEpochMillis(1500)", Time::fromEpochMillis(1500), 1, 1500, 1500000},
        {"fromEpochSeconds(86400)", Time::fromEpochSeconds(86400), 86400, 86400000, 86400000000LL},
        {"fromEpochMicros(1999)", Time::fromEpochMicros(1999), 0, 1, 1999},
        {"-1500us", at(-1500us), 0, -1, -1500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.time.epochSeconds(), c.seconds);
        EXPECT_EQ(c.time.epochMillis(), c.millis);
        EXPECT_EQ(c.time.epochMicros(), c.micros);
    }
}

TEST(TimeTest, DifferenceTruncatesToMicrosecondsAndMovesByDuration) {
    // A gap of 999 ns in either direction truncates to 0 us, 1001 ns gives 1 us, and -2001 ns
    // gives -2 us, not -3.
    EXPECT_EQ((at(1999ns) - at(1000ns)).micros(), 0);
    EXPECT_EQ((at(1000ns) - at(1999ns)).micros(), 0);
    EXPECT_EQ((at(2001ns) - at(1000ns)).micros(), 1);
    EXPECT_EQ((at(-2001ns) - at(0ns)).micros(), -2);

    const Time t = Time::fromEpochSeconds(10);
    EXPECT_EQ((t + Duration::fromMillis(1)).epochMicros(), 10001000);
    EXPECT_EQ((t - Duration::fromMillis(1)).epochMicros(), 9999000);
    EXPECT_TRUE(t - Duration::fromMicros(1) < t && t <= t && t >= t && t + Duration::fromMicros(1) > t);
    EXPECT_NE(at(1ns), Time());
    EXPECT_EQ(t.toChrono(), std::chrono::system_clock::time_point(10s));
}

TEST(TimeTest, IsoTextFloorsToWholeSecondsInUtc) {
    struct Case {
        std::chrono::nanoseconds sinceEpoch;
        const char* text;
    };
    // 90061900 ms is one day plus 3661.9 s, shown as 01:01:01. -1500 ms floors to -2 s, hence
    // 23:59:58, and the nine trailing nanosecond digits of the last case are dropped.
    const Case cases[] = {
        {0ns, "1970-01-01T00:00:00Z"},
        {86400s, "1970-01-02T00:00:00Z"},
        {90061900ms, "1970-01-02T01:01:01Z"},
        {-1ns, "1969-12-31T23:59:59Z"},  // floored, not truncated to the epoch
        {-1500ms, "1969-12-31T23:59:58Z"},
        {1709622151999999999ns, "2024-03-05T07:02:31Z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(at(c.sinceEpoch).toIso8601(), c.text);
    }
}

TEST_F(TimeClockTest, NowReadsTheInstalledClockAndFallsBackToTheSystemClock) {
    // 5000000 us reads as 5 whole seconds.
    Time::useClock(std::make_shared<FixedClock>(5000000));
    EXPECT_EQ(Time::now().epochSeconds(), 5);
    EXPECT_EQ(Time::now().epochMicros(), 5000000);

    Time::useClock(nullptr);  // the next now() makes a system clock again
    const auto before = std::chrono::system_clock::now();
    const Time now = Time::now();
    const auto after = std::chrono::system_clock::now();
    // The system reading must fall between the two surrounding chrono readings, each floored to
    // microseconds.
    EXPECT_GE(now.epochMicros(), std::chrono::floor<std::chrono::microseconds>(before.time_since_epoch()).count());
    EXPECT_LE(now.epochMicros(), std::chrono::floor<std::chrono::microseconds>(after.time_since_epoch()).count());
}

// Threads race the lazy creation of the shared clock and its replacement;
// every reading must come from one of the clocks, whole (a thread sanitizer
// build reports the race itself).
TEST_F(TimeClockTest, SharedClockIsSafeToCreateAndReplaceFromManyThreads) {
    Time::useClock(nullptr);
    std::atomic<bool> go{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            // Every thread spins until go is set, so all of them start racing together.
            while (!go.load()) {
            }
            for (int n = 0; n < 2000; ++n) {
                // Only thread 0 changes the clock, every 100 rounds, switching between a fixed 7 s
                // clock and nullptr; that makes 20 changes in all.
                if (i == 0 && n % 100 == 0) {
                    Time::useClock(n % 200 == 0 ? std::make_shared<FixedClock>(7000000) : nullptr);
                }
                const std::int64_t s = Time::now().epochSeconds();
                // A reading counts as good if it is the fixed clock's 7 s or at least 1000000000
                // s, as a system clock reading is here; anything else is counted as bad.
                if (s != 7 && s < 1000000000) {
                    ++bad;
                }
            }
        });
    }
    go.store(true);
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(bad.load(), 0);
}

TEST(SystemClockTest, ReadsTheSystemClockAndRefusesToBeSet) {
    qnova_lib::SystemClock clock;
    const auto before = std::chrono::system_clock::now().time_since_epoch();
    const std::uint64_t ms = clock.milliseconds();
    const std::uint64_t us = clock.microseconds();
    const auto after = std::chrono::system_clock::now().time_since_epoch();
    EXPECT_GE(ms, static_cast<std::uint64_t>(std::chrono::floor<std::chrono::milliseconds>(before).count()));
    EXPECT_LE(us, static_cast<std::uint64_t>(std::chrono::floor<std::chrono::microseconds>(after).count()));
    // Milliseconds are read before microseconds, so ms * 1000 cannot exceed the later microsecond
    // count.
    EXPECT_LE(ms * 1000, us);

    try {
        clock.milliseconds(1);
        FAIL() << "the setter must throw";
    } catch (const qnova_lib::Exception& e) {
        EXPECT_STREQ(e.what(), "SystemClock: void Milliseconds(uint64_t) not implemented.");
        // The exception converts to a string equal to what(), and it carries the source file that
        // threw and a positive line.
        EXPECT_EQ(static_cast<std::string>(e), e.what());
        EXPECT_TRUE(e.file().ends_with("qnova/lib/utils/SystemClock.cpp")) << e.file();
        EXPECT_GT(e.line(), 0);
    }
}

TEST(TimeJsonTest, WritesIsoTextAndReadsMillisecondNumbers) {
    EXPECT_EQ(nlohmann::json(Time::fromEpochMillis(1500)).dump(), R"({"@timestamp":"1970-01-01T00:00:01Z"})");
    EXPECT_EQ(nlohmann::json::parse(R"({"@timestamp": 1500})").get<Time>(), Time::fromEpochMillis(1500));

    const std::uint64_t maxMillis = 9223372036854ULL;  // the last whole millisecond a time point holds
    const nlohmann::json largest{{"@timestamp", maxMillis}};
    // The largest accepted count reads back exactly, and one more overflows the time point.
    EXPECT_EQ(largest.get<Time>().epochMillis(), static_cast<std::int64_t>(maxMillis));

    struct Case {
        const char* name;
        nlohmann::json document;
        int id;  // 3xx type_error, 4xx out_of_range
    };
    // Negative and too-large counts both fail with 406, while the writer's own text fails as a
    // type error (302).
    const Case cases[] = {
        {"writer's text", nlohmann::json(Time::fromEpochMillis(1500)), 302},
        {"missing", nlohmann::json::object(), 403},
        {"not an object", nlohmann::json::array({1500}), 304},
        {"negative", {{"@timestamp", -1}}, 406},
        {"beyond the time point", {{"@timestamp", maxMillis + 1}}, 406},
        {"largest unsigned", {{"@timestamp", UINT64_MAX}}, 406},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting from 3 s shows that a failed read leaves the target untouched.
        Time t = Time::fromEpochSeconds(3);
        try {
            from_json(c.document, t);
            ADD_FAILURE() << "read " << t.epochMillis();
        } catch (const nlohmann::json::exception& e) {
            EXPECT_EQ(e.id, c.id) << e.what();
        }
        EXPECT_EQ(t, Time::fromEpochSeconds(3));
    }
}
