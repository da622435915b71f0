#include "qnova/lib/utils/Diagnostics.h"

#include <sstream>

#include <gtest/gtest.h>

using qnova_lib::Diagnostics;

TEST(DiagnosticsTest, WritesFirstMessageOfEachKeyPerWindow) {
    struct Step {
        int second;
        const char* key;
        bool written;
    };
    const Step steps[] = {
        {0, "udp", true},     // a key's first message always goes out
        {1, "udp", false},    // same key, same window: only counted
        {1, "kafka", true},   // keys do not share windows
        {11, "udp", true},    // next window: written again
    };
    Diagnostics::Clock::time_point now{};
    std::ostringstream out;
    Diagnostics reporter(out, std::chrono::seconds(10), [&] { return now; });
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(s.key) + " at " + std::to_string(s.second) + "s");
        now = Diagnostics::Clock::time_point{} + std::chrono::seconds(s.second);
        const auto before = out.str().size();
        reporter.report(s.key, "message");
        EXPECT_EQ(s.written, out.str().size() > before);
    }
}

TEST(DiagnosticsTest, CountsSuppressedMessagesWhenTheWindowTurns) {
    Diagnostics::Clock::time_point now{};
    std::ostringstream out;
    Diagnostics reporter(out, std::chrono::seconds(10), [&] { return now; });
    reporter.report("udp", "first");
    reporter.report("udp", "second");
    reporter.report("udp", "third");
    now += std::chrono::seconds(10);
    reporter.report("udp", "fourth");
    EXPECT_EQ(out.str(), "first\nudp: 2 similar messages suppressed\nfourth\n");
}
