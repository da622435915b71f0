#include "qnova/prov/ProvenanceService.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qnova/lib/utils/CutMark.h"
#include "qnova/lib/utils/Utf8.h"
#include "qnova/prov/ProcessTable.h"
#include "qnova/prov/ProvenanceEventFactory.h"
#include "tests/qnova/prov/ProvEvents.h"

using namespace qnova_prov;
using namespace prov_test;

namespace {

// Never started: process() is called directly, so no listener or exporter is needed.
class ProvenanceTest : public ::testing::Test {
protected:
    std::unique_ptr<ProvenanceService> service = std::make_unique<ProvenanceService>(nullptr, nullptr);

    // The chain the service attaches to one event, and that event's path.
    std::pair<Chain, std::vector<std::string>> run(const dto::EventDto& event) {
        const std::vector<dto::EventDto> out = service->process({event});
        if (out.size() != 2u) {
            ADD_FAILURE() << "expected two events, got " << out.size();
            return {};
        }
        return {chainOf(out[0]), pathOf(out[1])};
    }
    Chain chainOfConnection(std::int32_t pid) { return run(connection(pid)).first; }
};

}  // namespace

TEST_F(ProvenanceTest, EmitsTwoEventsPerProcessOrConnectionAndDropsTheRest) {
    EXPECT_TRUE(service->process({}).empty());
    std::vector<dto::EventDto> others;
    for (const std::string& message : {dto::SOFTWAREINSTALLEDLABEL, dto::GRAPHLABEL, dto::CPUSTATUSLABEL,
                                       dto::MEMORYSTATUSLABEL, dto::WIFISTATUSLABEL, std::string()}) {
        others.push_back(header(message));
    }
    EXPECT_TRUE(service->process(others).empty());

    // A creation that already went through provenance once is handled like any other.
    dto::EventDto again = created(10, 1, "/usr/bin/bash", "/sbin/init");
    again.analysis = "Provenance_Data";
    again.analysisPayload = ProvenanceDto::Provenance{{{99, "stale"}}};
    again.count = 5;
    again.qnovaId = "agent-1";
    const std::vector<dto::EventDto> out = service->process({again, header(dto::CPUSTATUSLABEL), connection(10)});
    ASSERT_EQ(out.size(), 4u);

    // Output events copy the header but leave the agent id to the stamping exporters.
    dto::EventDto expectedProvenance = header(dto::PROCESSCREATIONLABEL);
    expectedProvenance.count = 5;
    expectedProvenance.analysis = "Provenance_Data";
    expectedProvenance.payload = again.payload;
    expectedProvenance.analysisPayload = ProvenanceDto::Provenance{{{1, "/sbin/init"}}};
    EXPECT_EQ(out[0], expectedProvenance);

    dto::EventDto expectedPath = header(dto::GRAPHLABEL);
    expectedPath.count = 5;
    expectedPath.payload = GraphNodeDto::GraphNode{{{GraphNodeDto::PROCESSNODELABEL, ProcessNodeDto::ProcessNode{"/sbin/init"}},
                                                    {GraphNodeDto::PROCESSNODELABEL, ProcessNodeDto::ProcessNode{"/usr/bin/bash"}}}};
    EXPECT_EQ(out[1], expectedPath);

    EXPECT_EQ(out[2].message, dto::NETWORKCONNECTIONLABEL);
    EXPECT_EQ(out[2].payload, connection(10).payload);
    EXPECT_EQ(chainOf(out[2]), (Chain{{1, "/sbin/init"}, {10, "/usr/bin/bash"}}));
    TrafficNodeDto::TrafficNode traffic{"10.0.0.1", 40000, "93.184.216.34", 443, "tcp", "1:abc", "egress"};
    EXPECT_EQ(std::get<GraphNodeDto::GraphNode>(out[3].payload).path.back(),
              (std::pair<std::string, GraphNodeDto::Node>{GraphNodeDto::TRAFFICNODELABEL, traffic}));
    EXPECT_TRUE(out[3].analysis.empty());
    EXPECT_TRUE(std::holds_alternative<std::monostate>(out[3].analysisPayload));
}

// A login shell forks, the child execs curl, curl starts a thread and connects;
// a helper's creation is seen before its parent's.
TEST_F(ProvenanceTest, FollowsAProcessTreeThroughForkExecThreadAndConnection) {
    struct Step {
        const char* what;
        dto::EventDto event;
        Chain chain;
        std::vector<std::string> path;
    };
    const Step steps[] = {
        {"sshd from init", created(800, 1, "/usr/sbin/sshd", "/sbin/init"), {{1, "/sbin/init"}},
         {"Process:/sbin/init", "Process:/usr/sbin/sshd"}},
        {"login shell", created(900, 800, "/usr/bin/bash", "/usr/sbin/sshd"),
         {{1, "/sbin/init"}, {800, "/usr/sbin/sshd"}},
         {"Process:/sbin/init", "Process:/usr/sbin/sshd", "Process:/usr/bin/bash"}},
        {"fork of the shell", created(901, 900, "/usr/bin/bash", "/usr/bin/bash"),
         {{1, "/sbin/init"}, {800, "/usr/sbin/sshd"}, {900, "/usr/bin/bash"}},
         {"Process:/sbin/init", "Process:/usr/sbin/sshd", "Process:/usr/bin/bash", "Process:/usr/bin/bash"}},
        // The exec reports pid 901 again: its node is replaced, its chain rebuilt from the parent.
        {"exec of curl in the fork", created(901, 900, "/usr/bin/curl", "/usr/bin/bash"),
         {{1, "/sbin/init"}, {800, "/usr/sbin/sshd"}, {900, "/usr/bin/bash"}},
         {"Process:/sbin/init", "Process:/usr/sbin/sshd", "Process:/usr/bin/bash", "Process:/usr/bin/curl"}},
        // A thread of curl must keep curl's node: its events carry curl's chain.
        {"thread of curl", created(901, 901, "/usr/bin/curl", "/usr/bin/curl"),
         {{1, "/sbin/init"}, {800, "/usr/sbin/sshd"}, {900, "/usr/bin/bash"}},
         {"Process:/sbin/init", "Process:/usr/sbin/sshd", "Process:/usr/bin/bash", "Process:/usr/bin/curl"}},
        {"curl connects: the owner ends the chain", connection(901),
         {{1, "/sbin/init"}, {800, "/usr/sbin/sshd"}, {900, "/usr/bin/bash"}, {901, "/usr/bin/curl"}},
         {"Process:/sbin/init", "Process:/usr/sbin/sshd", "Process:/usr/bin/bash", "Process:/usr/bin/curl",
          "Traffic:40000"}},
        {"child of curl after the thread", created(902, 901, "/usr/bin/gpgv", "/usr/bin/curl"),
         {{1, "/sbin/init"}, {800, "/usr/sbin/sshd"}, {900, "/usr/bin/bash"}, {901, "/usr/bin/curl"}},
         {"Process:/sbin/init", "Process:/usr/sbin/sshd", "Process:/usr/bin/bash", "Process:/usr/bin/curl",
          "Process:/usr/bin/gpgv"}},
        // Seen before its parent 950: one pair, and it stays so when 950 arrives.
        {"helper before its parent", created(951, 950, "/usr/bin/sort", "/usr/bin/xargs"), {{950, "/usr/bin/xargs"}},
         {"Process:/usr/bin/xargs", "Process:/usr/bin/sort"}},
        {"the helper's parent", created(950, 900, "/usr/bin/xargs", "/usr/bin/bash"),
         {{1, "/sbin/init"}, {800, "/usr/sbin/sshd"}, {900, "/usr/bin/bash"}},
         {"Process:/sbin/init", "Process:/usr/sbin/sshd", "Process:/usr/bin/bash", "Process:/usr/bin/xargs"}},
        {"the helper connects", connection(951, 40001), {{950, "/usr/bin/xargs"}, {951, "/usr/bin/sort"}},
         {"Process:/usr/bin/xargs", "Process:/usr/bin/sort", "Traffic:40001"}},
        // A thread of a process never seen: stored with itself as its parent, as a creation would be.
        {"thread of an unknown process", created(700, 700, "/usr/sbin/cron", "/usr/sbin/cron"),
         {{700, "/usr/sbin/cron"}}, {"Process:/usr/sbin/cron", "Process:/usr/sbin/cron"}},
        {"the unknown process connects", connection(700), {{700, "/usr/sbin/cron"}, {700, "/usr/sbin/cron"}},
         {"Process:/usr/sbin/cron", "Process:/usr/sbin/cron", "Traffic:40000"}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        const auto [chain, path] = run(s.event);
        EXPECT_EQ(chain, s.chain);
        EXPECT_EQ(path, s.path);
    }
}

TEST_F(ProvenanceTest, ChainsAreSnapshotsOfTheParentAtCreation) {
    service->process({created(10, 1, "A1", "A"), created(20, 10, "E1", "A1"), created(30, 20, "C", "E2")});
    // The parent's pair comes from the child's own event (E2), not from the parent's node (E1).
    EXPECT_EQ(chainOfConnection(30), (Chain{{1, "A"}, {10, "A1"}, {20, "E2"}, {30, "C"}}));
    // A second creation of 20 replaces its node; 30 keeps the chain it was built with.
    service->process({created(20, 5, "E3", "B")});
    EXPECT_EQ(chainOfConnection(20), (Chain{{5, "B"}, {20, "E3"}}));
    EXPECT_EQ(chainOfConnection(30), (Chain{{1, "A"}, {10, "A1"}, {20, "E2"}, {30, "C"}}));
}

TEST_F(ProvenanceTest, ConnectionsWithoutAKnownOwnerGetAnEmptyChain) {
    // A forged creation for 4294967295 (-1 as a signed pid) and one for pid 0.
    service->process({created(std::numeric_limits<std::uint32_t>::max(), 1, "/tmp/evil", "/sbin/init"),
                      created(0, 0, "swapper", "swapper"), created(10, 1, "/usr/bin/curl", "/sbin/init")});
    struct Case {
        std::int32_t pid;
        Chain chain;
    };
    const Case cases[] = {{-1, {}}, {0, {}}, {-5, {}}, {11, {}}, {10, {{1, "/sbin/init"}, {10, "/usr/bin/curl"}}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pid);
        const auto [chain, path] = run(connection(c.pid));
        EXPECT_EQ(chain, c.chain);
        EXPECT_EQ(path.size(), c.chain.size() + 1);
        EXPECT_EQ(path.back(), "Traffic:40000");
    }
}

// Past twice the bound the table replaces a long line's links by a short copy;
// the chains read the same on both sides of it.
TEST_F(ProvenanceTest, ChainsKeepTheNewestAncestorsOnly) {
    const std::uint32_t generations = 2 * ProvenanceService::MAX_ANCESTORS + 72;
    std::vector<dto::EventDto> batch;
    for (std::uint32_t pid = 2; pid <= generations + 1; ++pid) {
        batch.push_back(created(pid, pid - 1, "p" + std::to_string(pid), "p" + std::to_string(pid - 1)));
    }
    const std::vector<dto::EventDto> out = service->process(batch);
    ASSERT_EQ(out.size(), 2 * batch.size());
    for (std::uint32_t pid = 2; pid <= generations + 1; ++pid) {
        Chain expected;
        for (std::uint32_t parent = pid > ProvenanceService::MAX_ANCESTORS ? pid - ProvenanceService::MAX_ANCESTORS : 1;
             parent < pid; ++parent) {
            expected.emplace_back(parent, "p" + std::to_string(parent));
        }
        ASSERT_EQ(chainOf(out[2 * (pid - 2)]), expected) << "pid " << pid;
    }

    const Chain deepest = chainOf(out[out.size() - 2]);
    ASSERT_EQ(deepest.size(), ProvenanceService::MAX_ANCESTORS);
    // Oldest dropped, direct parent last.
    EXPECT_EQ(deepest.front().first, generations + 1 - ProvenanceService::MAX_ANCESTORS);
    EXPECT_EQ(deepest.back(), (std::pair<std::uint32_t, std::string>{generations, "p" + std::to_string(generations)}));
    EXPECT_EQ(pathOf(out.back()).size(), ProvenanceService::MAX_ANCESTORS + 1);
    // Below the bound a chain is one longer than its parent's.
    EXPECT_EQ(chainOf(out[2 * (ProvenanceService::MAX_ANCESTORS - 1)]).size(), ProvenanceService::MAX_ANCESTORS);

    const Chain owned = chainOfConnection(static_cast<std::int32_t>(generations + 1));
    ASSERT_EQ(owned.size(), ProvenanceService::MAX_ANCESTORS);
    EXPECT_EQ(owned.back().first, generations + 1);
}

// A line of processes started from a 3.9 KB folder: every chain, of a
// creation or of a connection, keeps to its byte budget, and its path event
// carries the same texts, so the Graph keys made from it follow them too.
TEST_F(ProvenanceTest, LongPathsAreCutAlikeInTheChainAndInThePath) {
    std::string folder = "/tmp";
    while (folder.size() < 3890) {
        folder += "/" + std::string(99, 'd');
    }
    const auto exeOf = [&](std::uint32_t pid) { return folder + "/p" + std::to_string(pid); };
    std::vector<dto::EventDto> batch;
    for (std::uint32_t pid = 2; pid <= 200; ++pid) {
        batch.push_back(created(pid, pid - 1, exeOf(pid), exeOf(pid - 1)));
    }
    batch.push_back(connection(200));
    const std::vector<dto::EventDto> out = service->process(batch);
    ASSERT_EQ(out.size(), 2 * batch.size());
    const std::string mark(qnova_lib::CUT_MARK);
    for (std::size_t i = 0; i < batch.size(); ++i) {
        SCOPED_TRACE("event " + std::to_string(i));
        const Chain chain = chainOf(out[2 * i]);
        std::vector<std::string> expectedPath;
        std::size_t bytes = 0;
        for (const auto& [pid, exe] : chain) {
            bytes += exe.size();
            expectedPath.push_back("Process:" + exe);
            const std::string name = "/p" + std::to_string(pid);
            // Whole, or a head of the path, the mark and the file name.
            if (exe != exeOf(pid)) {
                ASSERT_GE(exe.size(), mark.size() + name.size());
                EXPECT_EQ(exe.substr(exe.size() - mark.size() - name.size()), mark + name);
                EXPECT_EQ(exeOf(pid).rfind(exe.substr(0, exe.size() - mark.size() - name.size()), 0), 0u);
            }
        }
        EXPECT_LE(bytes, ProvenanceService::MAX_CHAIN_BYTES);
        ASSERT_FALSE(chain.empty());
        EXPECT_EQ(chain.back().second, exeOf(chain.back().first));  // the newest stays whole
        std::vector<std::string> path = pathOf(out[2 * i + 1]);
        path.pop_back();  // the process itself, or the traffic node
        EXPECT_EQ(path, expectedPath);
    }
    EXPECT_EQ(chainOf(out[out.size() - 2]).size(), ProvenanceService::MAX_ANCESTORS);
}

// An executable text past the kernel's bound (a path the kernel cut, marked,
// and marked deleted) is cut again within it, never inside a character, and
// still says it was cut and deleted.
TEST_F(ProvenanceTest, OverlongExecutableTextsAreCutOnACharacterAndKeepTheirMarks) {
    const std::string mark(qnova_lib::CUT_MARK);
    const std::string deleted = " (deleted)";
    std::string twoByte;  // 4,094 bytes of é, then the kernel's cut char repaired
    for (int i = 0; i < 2047; ++i) {
        twoByte += "\xC3\xA9";
    }
    const std::string repaired = twoByte + "\xEF\xBF\xBD";
    struct Case {
        const char* name;
        std::string text;
        std::string ends;  // how the kept text ends
        std::size_t size;  // its size
    };
    const Case cases[] = {
        {"cut and deleted", repaired + mark + deleted, mark + deleted, 4095},
        {"cut", repaired + mark, "\xC3\xA9" + mark, 4095},
        {"too long without marks", std::string(5000, 'x'), "x" + mark, 4096},
        {"exactly the bound", std::string(4096 - deleted.size(), 'y') + deleted, "y" + deleted, 4096},
    };
    std::uint32_t pid = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pid += 2;
        const Chain chain = run(created(pid + 1, pid, "/bin/true", c.text)).first;
        ASSERT_FALSE(chain.empty());
        const std::string& kept = chain.back().second;
        EXPECT_TRUE(qnova_lib::Utf8::isValid(kept));
        EXPECT_EQ(kept.size(), c.size);
        ASSERT_GE(kept.size(), c.ends.size());
        EXPECT_EQ(kept.substr(kept.size() - c.ends.size()), c.ends);
        EXPECT_EQ(c.text.rfind(kept.substr(0, 100), 0), 0u);
    }
}

TEST(ProvenanceTableTest, ForgetsTheLeastRecentlyUsedProcessBeyondItsCapacity) {
    ProvenanceService service(nullptr, nullptr, 3);
    const auto owned = [&](std::int32_t pid) {
        const auto out = service.process({connection(pid)});
        return chainOf(out.at(0)).size();
    };
    service.process({created(10, 1, "a", "init"), created(20, 1, "b", "init"), created(30, 1, "c", "init")});
    // 10 is used as an owner, 20 as a parent: 30 is now the least recently used.
    EXPECT_EQ(owned(10), 2u);
    service.process({created(40, 20, "d", "b")});
    EXPECT_EQ(owned(30), 0u);
    EXPECT_EQ(owned(40), 3u);
    EXPECT_EQ(owned(20), 2u);
    service.process({created(50, 40, "e", "d")});
    EXPECT_EQ(owned(50), 4u);
    EXPECT_EQ(owned(10), 0u);
    // Now 20 is the least recently used; a child of it must still find it
    // before making room in the full table.
    service.process({created(60, 20, "f", "b")});
    EXPECT_EQ(owned(60), 3u);
    EXPECT_EQ(owned(40), 0u);

    EXPECT_THROW(ProcessTable(0, 1), std::invalid_argument);
    EXPECT_THROW(ProcessTable(1, 0), std::invalid_argument);
}

// The bytes of every node still alive count, also of one the table dropped
// but a child still links to; with names at the kernel's limit the budget
// binds long before the node count does.
TEST(ProvenanceTableTest, LiveNodesStayWithinTheByteBudget) {
    struct Case {
        const char* name;
        bool line;  // each process the child of the one before
    };
    const Case cases[] = {{"unrelated processes", false}, {"one line of descendants", true}};
    constexpr std::size_t BUDGET = std::size_t{4} << 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessTable table(ProvenanceService::MAX_PROCESSES, BUDGET);
        const std::string name(ProvenanceService::MAX_PATH_BYTES, 'x');
        std::size_t largest = 0;
        for (std::uint32_t pid = 2; pid < 2000; ++pid) {
            ProcessTable::NodePtr parent = c.line ? table.find(pid - 1) : nullptr;
            table.insert(EventNode{pid, name, pid - 1, name, nullptr, 1}, std::move(parent));
            largest = std::max(largest, table.bytes());
        }
        EXPECT_LE(largest, BUDGET);
        EXPECT_GT(largest, BUDGET / 2);
        EXPECT_LT(table.size(), 1000u);
    }
}

TEST_F(ProvenanceTest, SkipsEventsWhosePayloadBreaksTheirLabel) {
    dto::EventDto processWithoutPayload = header(dto::PROCESSCREATIONLABEL);
    dto::EventDto connectionOverProcess = created(30, 1, "x", "y");
    connectionOverProcess.message = dto::NETWORKCONNECTIONLABEL;
    ::testing::internal::CaptureStderr();
    const auto out = service->process({processWithoutPayload, connectionOverProcess, created(10, 1, "a", "init")});
    const std::string reported = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(chainOf(out[0]), (Chain{{1, "init"}}));
    EXPECT_NE(reported.find("ProvenanceService: skipped"), std::string::npos) << reported;
    // Nothing of them reached the table.
    EXPECT_TRUE(chainOfConnection(30).empty());

    EXPECT_THROW(ProvenanceEventFactory::CreateProvEventFromProcess(connection(1), Chain{}), std::invalid_argument);
    EXPECT_THROW(ProvenanceEventFactory::CreateGraphPathFromNetwork(created(1, 1, "a", "b"), {}), std::invalid_argument);
}
