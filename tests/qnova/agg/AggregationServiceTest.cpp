/*
 * Drives AggregationService::process directly, with no listener or exporter, and lets the test
 * decide when each window ends. agentLikeService builds the process, flow and path aggregators
 * with fixed thresholds and an optional key cap. The tests trace what passes, when aggregates come
 * out and in what order, that other kinds are dropped, and the window accounting over 400 random
 * passes. For the accounting, every received event must pass or be counted once in an aggregate of
 * its window.
 */
#include "qnova/agg/AggregationService.h"

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qnova/agg/AdaptiveAggregator.h"
#include "qnova/agg/GraphKeyL1.h"
#include "qnova/agg/ProcessCreationKeyL1.h"
#include "qnova/agg/SimpleNetworkFlowKeyL1.h"
#include "qnova/agg/SimpleNetworkFlowKeyL2.h"
#include "tests/qnova/agg/AggEvents.h"
#include "tests/support/StderrCapture.h"

using namespace qnova_agg;
using namespace agg_test;

namespace {

// The window ends when the test says so.
class ManualTimer : public ITimer {
public:
    // The timer reads and clears the test's flag, so each `fire = true` ends exactly one window,
    // at the next process call.
    explicit ManualTimer(bool& fire) : m_fire(fire) {}
    bool timeOverLimit() override {
        const bool fired = m_fire;
        // Without the reset, every later process call would end a window as well.
        m_fire = false;
        return fired;
    }

private:
    // Held by reference, so each test declares its flag before the service that uses it.
    bool& m_fire;
};

// The cap of the agent's aggregators, read from one instantiation and used as the default for all
// four.
constexpr std::size_t AGENT_MAX_KEYS = AdaptiveAggregator<GraphKeyL1, dto::EventDto>::MAX_KEYS;

// The aggregators the agent runs with: process creation 3, flows 2 over a coarse level of 4, paths 2.
std::unique_ptr<AggregationService> agentLikeService(bool& fire, std::size_t maxKeys = AGENT_MAX_KEYS) {
    // With threshold t, the first t - 1 events of a key pass and later ones are held: p1 and p2
    // pass, p3 is held.
    auto process = std::make_unique<AdaptiveAggregator<ProcessCreationKeyL1, dto::EventDto>>();
    process->threshold = 3;
    process->maxKeys = maxKeys;
    auto fine = std::make_unique<AdaptiveAggregator<SimpleNetworkFlowKeyL1, dto::EventDto>>();
    fine->threshold = 2;
    fine->maxKeys = maxKeys;
    // Made shared because registerHigherLevelAggregator takes it as a shared pointer from the fine
    // flow aggregator.
    auto coarse = std::make_shared<AdaptiveAggregator<SimpleNetworkFlowKeyL2, dto::EventDto>>();
    coarse->threshold = 4;
    coarse->maxKeys = maxKeys;
    fine->registerHigherLevelAggregator(coarse);
    auto graph = std::make_unique<AdaptiveAggregator<GraphKeyL1, dto::EventDto>>();
    graph->threshold = 2;
    graph->maxKeys = maxKeys;
    // Never started: process() is called directly, so no listener or exporter is needed.
    return std::make_unique<AggregationService>(nullptr, nullptr, std::move(process), std::move(fine),
                                                std::move(graph), std::make_unique<ManualTimer>(fire));
}

// A copy of the event with its count overwritten.
dto::EventDto counted(dto::EventDto e, std::uint32_t count) {
    e.count = count;
    return e;
}

// Builds the masked copy a flow aggregate is expected to carry, matching maskValues of the fine
// key and, if coarse is set, of the coarse key.
dto::EventDto masked(dto::EventDto e, bool coarse) {
    auto& flow = std::get<NetworkConnectionDto::NetworkConnection>(e.payload);
    flow.sourcePort = -1;
    if (coarse) {
        flow.destinationIp = "*";
    }
    return e;
}

}  // namespace

// Thresholds count events, not their counts: p1 passes with count 5 and p2 passes too, so only p3
// is held. f1 to f5 share one fine key because it ignores the source port: f1 passes and f2 to f5
// are held, four in all. g1 passes and g2 is held.
TEST(AggregationServiceTest, WindowEndSendsAggregatesBeforeTheBatchThatEndedIt) {
    bool fire = false;
    auto service = agentLikeService(fire);
    const auto p = [](const std::string& ts) { return processEvent("/bin/ls", "/bin/sh", {"-l"}, ts); };
    const auto f = [](int port, const std::string& ts) { return flowEvent("10.0.0.1", port, "10.0.0.2", 443, "tcp", ts); };
    const auto g = [](const std::string& ts) { return graphOf({"/sbin/init", "/bin/sh"}, ts); };

    // An event passes with the count it came with.
    EXPECT_EQ(service->process({counted(p("p1"), 5), p("p2"), p("p3"), f(1, "f1"), f(2, "f2"), f(3, "f3"), f(4, "f4"),
                                f(5, "f5"), g("g1"), g("g2")}),
              (std::vector<dto::EventDto>{counted(p("p1"), 5), p("p2"), f(1, "f1"), g("g1")}));

    // This call ends the window before counting its own batch. The three aggregates come first: p3
    // count 1, masked f2 count 4, g2 count 1. Then p4, f6 and g3 pass, being first of their keys
    // in the new window.
    fire = true;
    const std::vector<dto::EventDto> out = service->process({p("p4"), f(6, "f6"), g("g3")});
    // Aggregates first (process, flow, path), each a masked copy of the first event held back
    // with the number held back; then this batch, counted in the new window.
    EXPECT_EQ(out, (std::vector<dto::EventDto>{counted(p("p3"), 1), counted(masked(f(2, "f2"), false), 4),
                                               counted(g("g2"), 1), p("p4"), f(6, "f6"), g("g3")}));

    // Nothing is carried over: the emptied window yields nothing when it ends.
    fire = true;
    // The second window held nothing, so ending it yields nothing.
    EXPECT_EQ(service->process({}), std::vector<dto::EventDto>{});
}

// Kinds no aggregator handles, including an empty label, are dropped, not passed. An event whose
// label names another payload kind is skipped on its own, and the valid event after it still
// passes.
TEST(AggregationServiceTest, DropsOtherKindsAndSkipsEventsThatBreakTheirLabel) {
    bool fire = false;
    auto service = agentLikeService(fire);
    std::vector<dto::EventDto> batch;
    for (const std::string& message : {dto::SOFTWAREINSTALLEDLABEL, dto::CPUSTATUSLABEL, dto::MEMORYSTATUSLABEL,
                                       dto::WIFISTATUSLABEL, std::string()}) {
        batch.push_back(baseEvent(message, "other"));
    }
    // Labels over payloads of another kind: each is skipped alone.
    dto::EventDto badProcess = flowEvent("a", 1, "b", 2, "tcp", "bad");
    badProcess.message = dto::PROCESSCREATIONLABEL;
    dto::EventDto badFlow = graphOf({"x"}, "bad");
    badFlow.message = dto::NETWORKCONNECTIONLABEL;
    dto::EventDto badGraph = processEvent("x", "y", {}, "bad");
    badGraph.message = dto::GRAPHLABEL;
    batch.insert(batch.end(), {badProcess, badFlow, badGraph});
    const dto::EventDto good = processEvent("/bin/id", "/bin/sh", {}, "good");
    batch.push_back(good);

    // The window end that follows returns nothing, so none of the dropped or skipped events were
    // held back.
    EXPECT_EQ(service->process(batch), std::vector<dto::EventDto>{good});
    fire = true;
    EXPECT_EQ(service->process({}), std::vector<dto::EventDto>{});
}

// Per window, every event received either passed or is counted in exactly one
// aggregate, and each aggregate is a masked copy of an event held back in that
// window; also when the windows hold fewer keys than arrive, and the events of
// the keys that do not fit pass unaggregated.
TEST(AggregationServiceTest, EveryEventPassesOrIsCountedOnceInItsWindow) {
    // Runs once uncapped and once with two keys per aggregator, so that keys beyond the cap take
    // the unaggregated path.
    for (const std::size_t maxKeys : {AGENT_MAX_KEYS, std::size_t{2}}) {
        SCOPED_TRACE("at most " + std::to_string(maxKeys) + " keys per aggregator");
        const bool capped = maxKeys < AGENT_MAX_KEYS;
        // Collects stderr so the "events passed unaggregated" report can be checked at the end.
        qnova_test::StderrCapture capture;
        // A fixed seed makes every run draw the same batches.
        std::mt19937 random(20240611);
        // A value in [0, n).
        const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
        const std::vector<std::string> exes = {"/bin/ls", "/bin/cat", "/usr/bin/curl"};
        const std::vector<std::string> sources = {"10.0.0.1", "10.0.0.2"};
        // Small pools of executables, addresses and ports make keys repeat often within a window.
        const std::vector<std::string> targets = {"10.0.1.1", "10.0.1.2", "10.0.1.3",
                                                  "10.0.1.4", "10.0.1.5", "10.0.1.6"};

        bool fire = false;
        auto service = agentLikeService(fire, maxKeys);
        // Timestamps come from a running counter, so each is unique and identifies its event. An
        // aggregate carries the timestamp of the held event it copies.
        std::map<std::string, dto::EventDto> received;  // by unique timestamp, this window
        std::set<std::string> passed;
        std::map<std::string, int> receivedPerKind;
        std::map<std::string, int> accountedPerKind;
        int id = 0;
        int windows = 0;
        int aggregatesSeen = 0;

        for (int pass = 0; pass < 400; ++pass) {
            // The last pass always ends a window, with an empty batch, so the final window is
            // checked too; other passes end one with chance 1 in 4.
            const bool endsWindow = pass == 399 || pick(4) == 0;
            std::vector<dto::EventDto> batch;
            const int size = pass == 399 ? 0 : pick(25);
            for (int i = 0; i < size; ++i) {
                const std::string ts = "e" + std::to_string(++id);
                switch (pick(3)) {
                case 0:
                    batch.push_back(processEvent(exes[pick(3)], "/bin/sh", {pick(2) ? "-a" : "-b"}, ts));
                    break;
                case 1:
                    batch.push_back(flowEvent(sources[pick(2)], 30000 + pick(1000), targets[pick(6)],
                                              pick(2) ? 22 : 443, "tcp", ts));
                    break;
                default:
                    batch.push_back(graphOf({"/sbin/init", exes[pick(3)], exes[pick(3)]}, ts));
                    break;
                }
            }

            // Set before process, since the timer is asked during this call.
            fire = endsWindow;
            const std::vector<dto::EventDto> out = service->process(batch);
            std::set<std::string> inBatch;
            for (const dto::EventDto& e : batch) {
                inBatch.insert(e.timestamp);
            }
            std::vector<dto::EventDto> aggregates;
            std::map<std::string, dto::EventDto> passedNow;
            // An output event whose timestamp is in this batch passed through; any other is an
            // aggregate copied from an event of an earlier batch.
            for (const dto::EventDto& e : out) {
                if (inBatch.count(e.timestamp) != 0) {
                    passedNow.emplace(e.timestamp, e);
                } else {
                    aggregates.push_back(e);
                }
            }
            // Every aggregate must copy an event received, and not passed, in the window that just
            // ended.
            if (endsWindow) {
                SCOPED_TRACE("window " + std::to_string(windows));
                for (const dto::EventDto& aggregate : aggregates) {
                    const auto held = received.find(aggregate.timestamp);
                    ASSERT_NE(held, received.end()) << "aggregate of an event not received in the window";
                    EXPECT_EQ(passed.count(aggregate.timestamp), 0u) << "aggregate of an event that passed";
                    dto::EventDto expected = held->second;
                    // A flow aggregate is masked, and a destination address of "*" shows it came
                    // from the coarse level.
                    if (const auto* flow = std::get_if<NetworkConnectionDto::NetworkConnection>(&aggregate.payload)) {
                        expected = masked(expected, flow->destinationIp == "*");
                    }
                    // The count is taken from the aggregate itself, so the comparison checks every
                    // other field.
                    expected.count = aggregate.count;
                    EXPECT_EQ(aggregate, expected);
                    EXPECT_GE(aggregate.count, 1u);
                    accountedPerKind[aggregate.message] += static_cast<int>(aggregate.count);
                }
                // Per kind, the passed events plus the aggregate counts must equal the events
                // received in the window.
                for (const auto& [kind, count] : receivedPerKind) {
                    SCOPED_TRACE(kind);
                    EXPECT_EQ(accountedPerKind[kind], count);
                }
                aggregatesSeen += static_cast<int>(aggregates.size());
                ++windows;
                // The next window starts with this pass's batch.
                received.clear();
                passed.clear();
                receivedPerKind.clear();
                accountedPerKind.clear();
            } else {
                // Aggregates appear only when a window ends.
                EXPECT_TRUE(aggregates.empty());
            }
            // The batch is counted in the window that is open after the timer was asked.
            for (const dto::EventDto& e : batch) {
                // This runs after the window check, so the batch belongs to the window that is now
                // open.
                received.emplace(e.timestamp, e);
                ++receivedPerKind[e.message];
                // A passed event must come out unchanged.
                if (const auto p = passedNow.find(e.timestamp); p != passedNow.end()) {
                    EXPECT_EQ(p->second, e);
                    passed.insert(e.timestamp);
                    ++accountedPerKind[e.message];
                }
            }
            // Events that pass keep their input order.
            std::vector<std::string> order;
            // The passed events of this batch, in input order.
            for (const dto::EventDto& e : batch) {
                if (passedNow.count(e.timestamp) != 0) {
                    order.push_back(e.timestamp);
                }
            }
            // The same events, in output order; aggregates are left out of both lists.
            std::vector<std::string> outOrder;
            for (const dto::EventDto& e : out) {
                if (passedNow.count(e.timestamp) != 0) {
                    outOrder.push_back(e.timestamp);
                }
            }
            EXPECT_EQ(outOrder, order);
        }
        // The pools are small enough that repetition is the rule, not the exception.
        EXPECT_GT(windows, 50);
        // With two keys, events of keys past the cap pass unaggregated, so fewer aggregates are
        // required.
        EXPECT_GT(aggregatesSeen, capped ? 50 : 100);
        const std::string reported = capture.release();
        // The report must appear exactly when the cap is in force; an uncapped run must not print
        // it.
        EXPECT_EQ(capped, reported.find("events passed unaggregated") != std::string::npos) << reported;
    }
}
