/*
 * Exercises AdaptiveAggregator through its protocol. shouldEntryBeEmitted answers per event
 * whether it passes, emitAggregatedEntries appends held aggregates to a vector, and
 * registerHigherLevelAggregator adds the levels it forwards to. The cases cover the threshold, the
 * window's key and byte limits with their end-of-window Diagnostics report, keeping versus
 * clearing, copying of held events, and how higher levels are asked and their results summed. They
 * also cover saturating totals and a fine network-flow level backed by a coarse one. ScriptedLevel
 * answers with fixed values and records each call so the lower level's forwarding can be checked.
 */
#include "qnova/agg/AdaptiveAggregator.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qnova/agg/EventFootprint.h"
#include "qnova/agg/ProcessCreationKeyL1.h"
#include "qnova/agg/SimpleNetworkFlowKeyL1.h"
#include "qnova/agg/SimpleNetworkFlowKeyL2.h"
#include "qnova/lib/utils/Diagnostics.h"
#include "tests/qnova/agg/AggEvents.h"

using namespace qnova_agg;
using namespace agg_test;

namespace {

using ProcessAggregator = AdaptiveAggregator<ProcessCreationKeyL1, dto::EventDto>;

// Events from ls differ only in timestamp, and in these tests they all aggregate under one key.
// The timestamp shows which event an aggregate holds.
std::shared_ptr<dto::EventDto> ls(const std::string& timestamp) {
    return std::make_shared<dto::EventDto>(processEvent("/bin/ls", "/bin/sh", {"-l"}, timestamp));
}

// Returns each answer in order. For example, feed(a, 3) sends events stamped "e1", "e2" and "e3".
std::vector<bool> feed(IAggregationProtocol<dto::EventDto>& aggregator, int n, const std::string& prefix = "e") {
    std::vector<bool> passed;
    for (int i = 1; i <= n; ++i) {
        passed.push_back(aggregator.shouldEntryBeEmitted(ls(prefix + std::to_string(i))));
    }
    return passed;
}

// A higher level with fixed answers that records how it is called.
class ScriptedLevel : public IAggregationProtocol<dto::EventDto> {
public:
    // answer is returned for every admission question, and emitted is returned unchanged from
    // every emit, so tests can check how the caller sums the results.
    explicit ScriptedLevel(bool answer, std::pair<int, int> emitted = {0, 0}) : m_answer(answer), m_emitted(emitted) {}
    bool shouldEntryBeEmitted(std::shared_ptr<dto::EventDto>) override {
        ++asked;
        return m_answer;
    }
    std::pair<int, int> emitAggregatedEntries(std::vector<IAggregated>&, int limit, bool clear,
                                              bool propagate) override {
        // Records the arguments so tests can see which limit and flags the lower level forwards.
        emits.push_back({limit, clear, propagate});
        return m_emitted;
    }
    void registerHigherLevelAggregator(std::shared_ptr<IAggregationProtocol<dto::EventDto>>) override {}

    struct Emit {
        int limit;
        bool clear;
        bool propagate;
    };
    // Number of shouldEntryBeEmitted calls received.
    int asked = 0;
    std::vector<Emit> emits;

private:
    bool m_answer;
    std::pair<int, int> m_emitted;
};

}  // namespace

TEST(AdaptiveAggregatorTest, FirstEventsPassAndTheRestBecomeOneAggregate) {
    struct Case {
        int threshold;
        int events;
        std::vector<bool> passed;
        int aggregates;
        int count;
        const char* stored;  // timestamp of the event that stands for the key
    };
    // With threshold t, the first t-1 events of a key pass, the t-th is held, and later ones only
    // grow its count. For threshold 3 and 5 events, e1 and e2 pass, e3 is held, and the count
    // covers e3 to e5, which is 3. With fewer than t events nothing is held.
    const Case cases[] = {
        {3, 5, {true, true, false, false, false}, 1, 3, "e3"},
        {2, 2, {true, false}, 1, 1, "e2"},
        {3, 2, {true, true}, 0, 0, nullptr},
        {4, 1, {true}, 0, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("threshold " + std::to_string(c.threshold) + ", " + std::to_string(c.events) + " events");
        ProcessAggregator aggregator;
        aggregator.threshold = c.threshold;
        EXPECT_EQ(feed(aggregator, c.events), c.passed);
        std::vector<IAggregated> out;
        // The pair is the number of aggregates and the sum of their counts.
        EXPECT_EQ(aggregator.emitAggregatedEntries(out, 10000, true, true), std::make_pair(c.aggregates, c.count));
        ASSERT_EQ(out.size(), static_cast<std::size_t>(c.aggregates));
        if (c.stored != nullptr) {
            EXPECT_EQ(out[0].count, c.count);
            // Comparing with a freshly built event checks that the held copy equals the original
            // field by field.
            EXPECT_EQ(*out[0].entry, *ls(c.stored));
        }
    }
}

// A full window lets what does not fit pass, so passed events plus the
// aggregates' counts still make up everything received; the window's end
// reports how many passed that way, once.
TEST(AdaptiveAggregatorTest, EventsThatDoNotFitTheWindowPassAndItsEndReportsThem) {
    // Footprint of one event, used as the byte limit of the fourth case so a key fits but the held
    // event does not.
    const std::size_t eventBytes = EventFootprint::of(*ls("e1"));
    struct Case {
        const char* name;
        std::size_t maxKeys;
        std::size_t maxBytes;
        const char* programs;  // one event per letter, each letter its own key
        std::vector<bool> passed;
        std::pair<int, int> emitted;
        const char* reported;  // nullptr: nothing
    };
    // With maxKeys 2 and "aabbccc", a and b are each held after one pass, and all three c events
    // pass as overflow: 5 passed plus counts of 2 makes 7. With maxBytes 0 even the first a counts
    // as overflow (3 reported), whereas with eventBytes only a's second and third are counted (2).
    const Case cases[] = {
        {"room for every key", 8, ProcessAggregator::MAX_BYTES, "aabbccc",
         {true, false, true, false, true, false, false}, {3, 4}, nullptr},
        {"two keys, the third passes", 2, ProcessAggregator::MAX_BYTES, "aabbccc",
         {true, false, true, false, true, true, true}, {2, 2}, "3 \"Process_Creation\" events passed unaggregated"},
        {"a full window still counts its own keys", 1, ProcessAggregator::MAX_BYTES, "abaab",
         {true, true, false, false, true}, {1, 2}, "2 \"Process_Creation\" events"},
        {"room for a key but not for the event held back", 8, eventBytes, "aaa", {true, true, true}, {0, 0},
         "2 \"Process_Creation\" events"},
        {"no room at all", 8, 0, "aab", {true, true, true}, {0, 0}, "3 \"Process_Creation\" events"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qnova_lib::Diagnostics::Clock::time_point now{};
        std::ostringstream reported;
        // Reports go to the string stream, with a 10-second interval and a clock the test moves by
        // hand.
        qnova_lib::Diagnostics diagnostics(reported, std::chrono::seconds(10), [&] { return now; });
        ProcessAggregator aggregator;
        aggregator.threshold = 2;
        aggregator.maxKeys = c.maxKeys;
        aggregator.maxBytes = c.maxBytes;
        aggregator.diagnostics = &diagnostics;

        // Two windows of the same events: each reports its own overflow once, at its end.
        for (int window = 0; window < 2; ++window) {
            SCOPED_TRACE("window " + std::to_string(window));
            // Each window starts 11 seconds after the last, more than the 10 seconds given to
            // Diagnostics.
            now += std::chrono::seconds(11);
            reported.str("");
            std::vector<bool> passed;
            int n = 0;
            for (const char* program = c.programs; *program != '\0'; ++program) {
                passed.push_back(aggregator.shouldEntryBeEmitted(std::make_shared<dto::EventDto>(
                    processEvent(std::string("/bin/") + *program, "/bin/sh", {}, "e" + std::to_string(++n)))));
            }
            EXPECT_EQ(passed, c.passed);
            // Nothing is written while events arrive; the report appears only when the window is
            // emitted.
            EXPECT_EQ(reported.str(), "");

            std::vector<IAggregated> out;
            const std::pair<int, int> emitted = aggregator.emitAggregatedEntries(out, 10000, true, true);
            EXPECT_EQ(emitted, c.emitted);
            // Every event is accounted for once: the passed ones plus the aggregates' counts equal
            // n.
            EXPECT_EQ(static_cast<int>(std::count(passed.begin(), passed.end(), true)) + emitted.second, n);
            const std::string text = reported.str();
            if (c.reported == nullptr) {
                EXPECT_EQ(text, "");
            } else {
                EXPECT_NE(text.find(c.reported), std::string::npos) << text;
                // Exactly one line per window, and the second window reports the same number, so
                // the overflow tally restarts with each clearing emit.
                EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
            }
        }
    }
}

TEST(AdaptiveAggregatorTest, ClearStartsANewWindowAndKeepingShowsGrownCounts) {
    ProcessAggregator aggregator;
    aggregator.threshold = 3;
    // Threshold 3 with four events: e1 and e2 pass, e3 is held, and e4 brings its count to 2.
    feed(aggregator, 4);
    std::vector<IAggregated> out;
    // Emitting without clear keeps the aggregate, so the two late events below raise the count to
    // 4.
    EXPECT_EQ(aggregator.emitAggregatedEntries(out, 0, false, false), std::make_pair(1, 2));
    feed(aggregator, 2, "late");
    EXPECT_EQ(aggregator.emitAggregatedEntries(out, 0, true, true), std::make_pair(1, 4));
    // Emit appends to out without emptying it, so the kept aggregate and the cleared one are both
    // there.
    ASSERT_EQ(out.size(), 2u);
    // Both report the first event held back; the later events only add to the count.
    EXPECT_EQ(out[0].entry->timestamp, "e3");
    EXPECT_EQ(out[1].entry->timestamp, "e3");
    EXPECT_EQ(out[1].count, 4);

    // After the clear the key starts from nothing: its first two events pass again.
    EXPECT_EQ(feed(aggregator, 3, "next"), (std::vector<bool>{true, true, false}));
    out.clear();
    EXPECT_EQ(aggregator.emitAggregatedEntries(out, 0, true, true), std::make_pair(1, 1));
    EXPECT_EQ(out[0].entry->timestamp, "next3");
    out.clear();
    // A clearing emit with nothing fed since returns (0, 0) and appends nothing.
    EXPECT_EQ(aggregator.emitAggregatedEntries(out, 0, true, true), std::make_pair(0, 0));
    EXPECT_TRUE(out.empty());
}

TEST(AdaptiveAggregatorTest, KeepsCopiesThatNeitherTheCallerNorTheEmitChanges) {
    ProcessAggregator aggregator;
    aggregator.threshold = 2;
    auto first = ls("e1");
    auto second = ls("e2");
    // With threshold 2, first passes and second is held.
    aggregator.shouldEntryBeEmitted(first);
    aggregator.shouldEntryBeEmitted(second);
    // The caller reuses its objects after handing them over.
    first->timestamp = "changed";
    second->timestamp = "changed";
    // Changing the caller's objects after the call must not reach the copy the window took.
    std::get<ProcessCreationDto::ProcessCreation>(second->payload).userName = "mallory";

    std::vector<IAggregated> out;
    aggregator.emitAggregatedEntries(out, 0, false, false);
    ASSERT_EQ(out.size(), 1u);
    // The aggregate is a different object from the one the caller passed.
    EXPECT_NE(out[0].entry.get(), second.get());
    EXPECT_EQ(*out[0].entry, *ls("e2"));
    // What the service does with an aggregate must not reach the event held in the window.
    out[0].entry->count = 77;
    out[0].entry->timestamp = "written";
    // The changes written to out[0] do not show in the second emit, so each emit hands out its own
    // copy of the held event.
    aggregator.emitAggregatedEntries(out, 0, true, true);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(*out[1].entry, *ls("e2"));
}

TEST(AdaptiveAggregatorTest, NewKeysAskEveryHigherLevelAndRepeatsAskNone) {
    struct Case {
        const char* name;
        bool firstAnswer;
        bool secondAnswer;
        std::vector<bool> passed;  // three events of one key
        int askedEach;
    };
    // A refused event does not pass and its key is not stored, so it is asked about again. Every
    // level is asked even after one refuses, which is why both counts reach 3.
    const Case cases[] = {
        // Admitted once, then the key is known here: the levels are not asked again.
        {"both admit", true, true, {true, false, false}, 1},
        // Refused keys are not inserted: every event asks both levels again.
        {"first refuses", false, true, {false, false, false}, 3},
        {"second refuses", true, false, {false, false, false}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto first = std::make_shared<ScriptedLevel>(c.firstAnswer);
        auto second = std::make_shared<ScriptedLevel>(c.secondAnswer);
        ProcessAggregator aggregator;
        aggregator.registerHigherLevelAggregator(first);
        aggregator.registerHigherLevelAggregator(second);
        EXPECT_EQ(feed(aggregator, 3), c.passed);
        EXPECT_EQ(first->asked, c.askedEach);
        EXPECT_EQ(second->asked, c.askedEach);
    }
}

TEST(AdaptiveAggregatorTest, EmitHandsPropagateToEveryHigherLevelAndSumsTheirResults) {
    // The clear argument is true here, yet each level receives clear equal to propagate, along
    // with the unchanged limit.
    for (const bool propagate : {true, false}) {
        SCOPED_TRACE(propagate ? "propagate" : "keep");
        auto first = std::make_shared<ScriptedLevel>(true, std::make_pair(2, 7));
        auto second = std::make_shared<ScriptedLevel>(true, std::make_pair(1, 1));
        ProcessAggregator aggregator;
        aggregator.registerHigherLevelAggregator(first);
        aggregator.registerHigherLevelAggregator(second);
        std::vector<IAggregated> out;
        // No entries of its own: the levels are still asked and their results summed.
        EXPECT_EQ(aggregator.emitAggregatedEntries(out, 10000, true, propagate), std::make_pair(3, 8));
        for (const ScriptedLevel* level : {first.get(), second.get()}) {
            ASSERT_EQ(level->emits.size(), 1u);
            EXPECT_EQ(level->emits[0].limit, 10000);
            EXPECT_EQ(level->emits[0].clear, propagate);
            EXPECT_EQ(level->emits[0].propagate, propagate);
        }
    }
}

TEST(AdaptiveAggregatorTest, TotalsSaturateInsteadOfWrapping) {
    auto huge = std::make_shared<ScriptedLevel>(true, std::make_pair(INT_MAX, INT_MAX));
    ProcessAggregator aggregator;
    aggregator.threshold = 2;
    aggregator.registerHigherLevelAggregator(huge);
    // Threshold 2 with three events gives one aggregate of count 2, which is added to INT_MAX from
    // the higher level.
    feed(aggregator, 3);
    std::vector<IAggregated> out;
    EXPECT_EQ(aggregator.emitAggregatedEntries(out, 0, true, true), std::make_pair(INT_MAX, INT_MAX));

    struct Case {
        int a, b, sum;
    };
    // Sums past INT_MAX stop at INT_MAX instead of wrapping negative; for example, INT_MAX - 5 +
    // 10 gives INT_MAX.
    const Case cases[] = {{INT_MAX - 1, 1, INT_MAX}, {INT_MAX, 1, INT_MAX}, {INT_MAX - 5, 10, INT_MAX}, {2, 3, 5}, {0, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.a) + " + " + std::to_string(c.b));
        EXPECT_EQ(saturatingAdd(c.a, c.b), c.sum);
    }
}

TEST(AdaptiveAggregatorTest, CoarseLevelAbsorbsFlowsTheFineLevelHasNotAdmitted) {
    auto coarse = std::make_shared<AdaptiveAggregator<SimpleNetworkFlowKeyL2, dto::EventDto>>();
    coarse->threshold = 4;
    AdaptiveAggregator<SimpleNetworkFlowKeyL1, dto::EventDto> fine;
    fine.threshold = 2;
    fine.registerHigherLevelAggregator(coarse);

    // A scan: one source reaching port 22 on six hosts, then a second visit to the first host.
    std::vector<bool> passed;
    // Each new host is a new fine key, so the coarse level is asked each time. Its threshold of 4
    // lets hosts 1 to 3 pass, holds host 4, and counts hosts 5 and 6. The refused fine keys are
    // not stored.
    for (int host = 1; host <= 6; ++host) {
        passed.push_back(fine.shouldEntryBeEmitted(
            std::make_shared<dto::EventDto>(flowEvent("10.0.0.1", 40000 + host, "10.0.1." + std::to_string(host), 22))));
    }
    // Host 1 is already a fine key, and the different source port still hits it, so this second
    // event is held there with count 1.
    passed.push_back(fine.shouldEntryBeEmitted(
        std::make_shared<dto::EventDto>(flowEvent("10.0.0.1", 50000, "10.0.1.1", 22))));
    EXPECT_EQ(passed, (std::vector<bool>{true, true, true, false, false, false, false}));

    std::vector<IAggregated> out;
    // One fine aggregate of count 1 plus one coarse aggregate of count 3 gives (2, 4).
    EXPECT_EQ(fine.emitAggregatedEntries(out, 10000, true, true), std::make_pair(2, 4));
    ASSERT_EQ(out.size(), 2u);
    // Fine aggregates come before those of the coarse level.
    const auto& fineFlow = std::get<NetworkConnectionDto::NetworkConnection>(out[0].entry->payload);
    EXPECT_EQ(out[0].count, 1);
    EXPECT_EQ(fineFlow.destinationIp, "10.0.1.1");
    // The held flows report source port -1 rather than the ports that were sent.
    EXPECT_EQ(fineFlow.sourcePort, -1);
    const auto& coarseFlow = std::get<NetworkConnectionDto::NetworkConnection>(out[1].entry->payload);
    EXPECT_EQ(out[1].count, 3);
    EXPECT_EQ(coarseFlow.destinationIp, "*");
    EXPECT_EQ(coarseFlow.sourcePort, -1);
    // The coarse aggregate keeps the source and destination port but reports the destination host
    // as "*".
    EXPECT_EQ(out[1].entry->payload, flowEvent("10.0.0.1", -1, "*", 22).payload);

    // Both levels were cleared: the next window admits the scan's first hosts again.
    EXPECT_TRUE(fine.shouldEntryBeEmitted(std::make_shared<dto::EventDto>(flowEvent("10.0.0.1", 1, "10.0.1.5", 22))));
}
