/*
 * Checks the four aggregation key types. Equality looks only at the fields each key keeps, and
 * equal keys hash alike. std::hash agrees with hashValue, and a key refuses an event of another
 * kind. maskValues hands back a new, masked copy and leaves its input as it was. Each case is a
 * KeyCase pair run through expectKeys, whose two keys are built from shared copies of the events;
 * withProcess and withFlow derive a case's event by editing one payload field of a base event.
 */
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "qnova/agg/GraphKeyL1.h"
#include "qnova/agg/ProcessCreationKeyL1.h"
#include "qnova/agg/SimpleNetworkFlowKeyL1.h"
#include "qnova/agg/SimpleNetworkFlowKeyL2.h"
#include "tests/qnova/agg/AggEvents.h"

using namespace qnova_agg;
using namespace agg_test;

namespace {

// Keys take their event through a shared pointer, so each case's event is moved into a fresh
// shared copy.
std::shared_ptr<dto::EventDto> shared(dto::EventDto e) { return std::make_shared<dto::EventDto>(std::move(e)); }

// One pair of events and what a key type is expected to make of them.
struct KeyCase {
    const char* name;
    dto::EventDto a;
    dto::EventDto b;
    bool equal;
    bool sameHash;  // checked as well when the keys differ; equal keys must always hash alike
};

// Builds one key per event and checks == in both directions, so a one-sided comparison fails too.
// Hashes are compared only when the keys are equal or the case says they collide: unequal keys may
// hash either way.
template <typename Key>
void expectKeys(const KeyCase& c) {
    SCOPED_TRACE(c.name);
    const Key a(shared(c.a));
    const Key b(shared(c.b));
    EXPECT_EQ(a == b, c.equal);
    EXPECT_EQ(b == a, c.equal);
    if (c.equal || c.sameHash) {
        EXPECT_EQ(a.hashValue(), b.hashValue());
        // std::hash<Key> must give the key's own hashValue, or hashed containers of keys would
        // disagree with the key.
        EXPECT_EQ(std::hash<Key>{}(a), a.hashValue());
    }
}

// Works on a copy of the event; std::get throws std::bad_variant_access if the payload is not a
// process creation.
dto::EventDto withProcess(dto::EventDto e, const std::function<void(ProcessCreationDto::ProcessCreation&)>& change) {
    change(std::get<ProcessCreationDto::ProcessCreation>(e.payload));
    return e;
}

dto::EventDto withFlow(dto::EventDto e, const std::function<void(NetworkConnectionDto::NetworkConnection&)>& change) {
    change(std::get<NetworkConnectionDto::NetworkConnection>(e.payload));
    return e;
}

}  // namespace

// Swapped arguments must compare unequal yet hash alike, so the hash may ignore argument order
// while equality may not. An extra empty argument must change both.
TEST(AggregationKeyTest, ProcessKeyComparesProgramParentAndArgumentsInOrder) {
    const dto::EventDto base = processEvent("/bin/ls", "/bin/bash", {"-l", "/tmp"});
    const KeyCase cases[] = {
        {"user, pids and argument count play no part",
         withProcess(base, [](auto& p) { p.userName = "alice"; p.pid = 7; p.parentPid = 6; p.argsCount = 9; }), base,
         true, true},
        {"other executable", processEvent("/bin/cat", "/bin/bash", {"-l", "/tmp"}), base, false, false},
        {"other parent", processEvent("/bin/ls", "/bin/sh", {"-l", "/tmp"}), base, false, false},
        {"swapped arguments differ but hash alike", processEvent("/bin/ls", "/bin/bash", {"/tmp", "-l"}), base,
         false, true},
        {"one argument more", processEvent("/bin/ls", "/bin/bash", {"-l", "/tmp", ""}), base, false, false},
    };
    for (const KeyCase& c : cases) {
        expectKeys<ProcessCreationKeyL1>(c);
    }
}

// equalL2 is the coarse key's verdict on the same pair. A new destination address leaves the
// coarse keys equal, while port, source address or transport still split them.
TEST(AggregationKeyTest, FlowKeysCompareTheirOwnFieldsOnly) {
    const dto::EventDto base = flowEvent("10.0.0.1", 40000, "10.0.0.2", 443);
    struct FlowCase {
        KeyCase c;
        bool equalL2;
    };
    const FlowCase cases[] = {
        {{"source port, ids, pid, application and direction play no part", withFlow(base, [](auto& n) {
              n.sourcePort = 40001;
              n.communityId = "1:other";
              n.altCommunityId = "";
              n.pid = -1;
              n.application = "*";
              n.direction = "ingress";
          }),
          base, true, true},
         true},
        {{"other destination address", flowEvent("10.0.0.1", 40000, "10.0.0.3", 443), base, false, false}, true},
        {{"other destination port", flowEvent("10.0.0.1", 40000, "10.0.0.2", 80), base, false, false}, false},
        {{"other source address", flowEvent("10.0.0.9", 40000, "10.0.0.2", 443), base, false, false}, false},
        {{"other transport", flowEvent("10.0.0.1", 40000, "10.0.0.2", 443, "udp"), base, false, false}, false},
    };
    for (const FlowCase& f : cases) {
        expectKeys<SimpleNetworkFlowKeyL1>(f.c);
        // The same events go through the coarse key. sameHash follows equalL2, so coarse keys that
        // differ are not hash-checked.
        KeyCase coarse = f.c;
        coarse.equal = f.equalL2;
        coarse.sameHash = f.equalL2;
        expectKeys<SimpleNetworkFlowKeyL2>(coarse);
    }
    // A negative port keeps its bits: it is still one port, distinct from its absolute value.
    const SimpleNetworkFlowKeyL1 negative(shared(flowEvent("a", 1, "b", -1)));
    EXPECT_EQ(negative.destinationPort, 0xFFFFFFFFu);
    EXPECT_FALSE(negative == SimpleNetworkFlowKeyL1(shared(flowEvent("a", 1, "b", 1))));
}

// Two of these cases are hash collisions that equality must still tell apart: paths of different
// lengths, and one path in reverse order. The community id of a traffic node is ignored, its
// source port is not.
TEST(AggregationKeyTest, GraphKeyComparesPathsNodeByNode) {
    const KeyCase cases[] = {
        {"community id plays no part", graphEvent({processNode("a"), trafficNode(1, "1:x")}),
         graphEvent({processNode("a"), trafficNode(1, "1:y")}), true, true},
        {"other source port in the traffic node", graphEvent({processNode("a"), trafficNode(1, "1:x")}),
         graphEvent({processNode("a"), trafficNode(2, "1:x")}), false, false},
        {"other lengths differ even when hashes agree", graphOf({"x", "x", "y"}), graphOf({"y"}), false, true},
        {"same executables in another order", graphOf({"a", "b"}), graphOf({"b", "a"}), false, true},
        {"a process node against a traffic node", graphEvent({processNode("a"), processNode("b")}),
         graphEvent({processNode("a"), trafficNode(1, "1:x")}), false, false},
        {"empty paths", graphOf({}), graphOf({}), true, true},
    };
    for (const KeyCase& c : cases) {
        expectKeys<GraphKeyL1>(c);
    }
}

// The first four cases keep label and payload in agreement and expect std::invalid_argument with
// the key's message. The last pairs a network label with a process payload: it is not refused by
// label, and fails when the payload is read as a flow.
TEST(AggregationKeyTest, ForeignEventsAreRefused) {
    dto::EventDto wrongPayload = processEvent("a", "b", {});
    wrongPayload.message = dto::NETWORKCONNECTIONLABEL;
    struct Case {
        const char* name;
        std::function<void()> build;
        const char* message;  // nullptr: std::bad_variant_access
    };
    const Case cases[] = {
        {"network event to the process key",
         [] { ProcessCreationKeyL1 k(shared(flowEvent("a", 1, "b", 2))); }, "Entry must be of type ProcessCreation"},
        {"process event to the fine flow key",
         [] { SimpleNetworkFlowKeyL1 k(shared(processEvent("a", "b", {}))); }, "Entry must be of type EventDto"},
        {"graph event to the coarse flow key", [] { SimpleNetworkFlowKeyL2 k(shared(graphOf({"a"}))); },
         "Entry must be of type EventDto"},
        {"process event to the graph key", [] { GraphKeyL1 k(shared(processEvent("a", "b", {}))); },
         "Entry must be of type GraphNode"},
        {"network label over a process payload",
         [&] { SimpleNetworkFlowKeyL1 k(shared(wrongPayload)); }, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A null message marks the one case expected to throw std::bad_variant_access instead.
        if (c.message == nullptr) {
            EXPECT_THROW(c.build(), std::bad_variant_access);
            continue;
        }
        // If build returns, ADD_FAILURE records it; an exception of any other type escapes and
        // fails the test.
        try {
            c.build();
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

// The fine flow mask sets the source port to -1, and the coarse mask also sets the destination
// address to "*". The process and graph masks return an equal copy at a new address.
TEST(AggregationKeyTest, MasksOverwriteACopyOnly) {
    const auto flow = shared(flowEvent("10.0.0.1", 40000, "10.0.0.2", 443));
    const dto::EventDto before = *flow;

    const auto fine = SimpleNetworkFlowKeyL1(flow).maskValues(flow);
    const auto coarse = SimpleNetworkFlowKeyL2(flow).maskValues(flow);
    ASSERT_NE(fine.get(), flow.get());
    ASSERT_NE(coarse.get(), flow.get());
    // Both flow masks have run, and the shared input still equals what it was before.
    EXPECT_EQ(*flow, before);

    dto::EventDto expectFine = before;
    std::get<NetworkConnectionDto::NetworkConnection>(expectFine.payload).sourcePort = -1;
    EXPECT_EQ(*fine, expectFine);
    dto::EventDto expectCoarse = expectFine;
    std::get<NetworkConnectionDto::NetworkConnection>(expectCoarse.payload).destinationIp = "*";
    EXPECT_EQ(*coarse, expectCoarse);

    const auto process = shared(processEvent("a", "b", {"c"}));
    const auto graph = shared(graphOf({"a", "b"}));
    const auto processCopy = ProcessCreationKeyL1(process).maskValues(process);
    const auto graphCopy = GraphKeyL1(graph).maskValues(graph);
    EXPECT_NE(processCopy.get(), process.get());
    EXPECT_EQ(*processCopy, *process);
    EXPECT_NE(graphCopy.get(), graph.get());
    EXPECT_EQ(*graphCopy, *graph);
}
