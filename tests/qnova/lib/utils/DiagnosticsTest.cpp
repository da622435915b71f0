#include "qnova/lib/utils/Diagnostics.h"

#include <algorithm>
#include <sstream>
#include <vector>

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
    // The latest held-back message goes out before the new one; only the
    // messages never written are counted.
    EXPECT_EQ(out.str(), "first\nudp: 1 similar messages suppressed\nthird\nfourth\n");
}

// A loss reporter says its running total each time; whatever the calls, the
// last line of the key is the last total, and a key speaks at most twice
// (count and latest) per window.
TEST(DiagnosticsTest, HeldBackTotalIsWrittenOnceItsWindowEnds) {
    enum class Op { Report, Flush, FlushAll };
    struct Step {
        int second;
        Op op;
        const char* key;
        const char* message;
        const char* written;  // what this step adds to the output
        bool anyKeyOrder = false;  // two keys write at once, in no fixed order
    };
    const Step steps[] = {
        {0, Op::Report, "ring", "lost 1", "lost 1\n"},
        {1, Op::Report, "ring", "lost 5", ""},
        {2, Op::Report, "ring", "lost 9", ""},
        {3, Op::Report, "udp", "dropped 4", "dropped 4\n"},
        {9, Op::Flush, "", "", ""},  // no window has ended yet
        // The ring's window ends with no further loss: its total goes out.
        {10, Op::Flush, "", "", "ring: 1 similar messages suppressed\nlost 9\n"},
        {11, Op::Flush, "", "", ""},  // said once
        // That line opened a new window: a loss right after it is held.
        {12, Op::Report, "ring", "lost 12", ""},
        {13, Op::Flush, "", "", ""},  // the udp key's window ended holding nothing
        {14, Op::Report, "udp", "dropped 6", "dropped 6\n"},
        {15, Op::Report, "udp", "dropped 7", ""},
        // The end of a run: everything held goes out, ended or not.
        {16, Op::FlushAll, "", "", "lost 12\ndropped 7\n", true},
        {17, Op::FlushAll, "", "", ""},
        // Held again, then written by the key's next report after the window.
        {18, Op::Report, "ring", "lost 13", ""},
        {40, Op::Report, "ring", "lost 20", "lost 13\nlost 20\n"},
    };
    Diagnostics::Clock::time_point now{};
    std::ostringstream out;
    Diagnostics reporter(out, std::chrono::seconds(10), [&] { return now; });
    for (const Step& s : steps) {
        SCOPED_TRACE(std::to_string(s.second) + "s " + s.key + " " + s.message);
        now = Diagnostics::Clock::time_point{} + std::chrono::seconds(s.second);
        const std::size_t before = out.str().size();
        switch (s.op) {
        case Op::Report:
            reporter.report(s.key, s.message);
            break;
        case Op::Flush:
            reporter.flush();
            break;
        case Op::FlushAll:
            reporter.flushAll();
            break;
        }
        const std::string added = out.str().substr(before);
        if (!s.anyKeyOrder) {
            EXPECT_EQ(s.written, added);
            continue;
        }
        auto sortedLines = [](const std::string& text) {
            std::vector<std::string> lines;
            std::istringstream in(text);
            for (std::string line; std::getline(in, line);) {
                lines.push_back(line);
            }
            std::sort(lines.begin(), lines.end());
            return lines;
        };
        EXPECT_EQ(sortedLines(s.written), sortedLines(added)) << added;
    }
}

// At stop, what was held back is written, then the stop's own lines, each as
// it is, even when they repeat: nothing reported afterwards follows them.
TEST(DiagnosticsTest, SealedReporterWritesHeldBackThenOnlyItsLastLines) {
    Diagnostics::Clock::time_point now{};
    std::ostringstream out;
    Diagnostics reporter(out, std::chrono::seconds(10), [&] { return now; });
    reporter.report("kafka os", "first");
    reporter.report("kafka os", "held back");
    reporter.seal();
    reporter.report("kafka os", "after the seal");
    reporter.report("other", "after the seal");
    reporter.writeLast("unsent 3");
    reporter.writeLast("unsent 3");
    now += std::chrono::seconds(20);
    reporter.report("kafka os", "later still");
    reporter.flushAll();
    EXPECT_EQ(out.str(), "first\nheld back\nunsent 3\nunsent 3\n");
}
