#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <memory>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qnova/audit/linux/LinuxBpfEventListener.h"
#include "qnova/audit/linux/LinuxBpfManager.h"
#include "qnova/audit/linux/bpf/BpfTracing.h"
#include "qnova/lib/utils/Diagnostics.h"
#include "tests/qnova/audit/linux/kernel/KernelEvents.h"
#include "tests/qnova/audit/linux/kernel/KernelSandbox.h"
#include "tests/qnova/audit/linux/kernel/RecordWriter.h"
#include "tests/qnova/audit/linux/ProcessRecordBytes.h"
#include "tests/support/StderrCapture.h"

namespace {

using qnova_audit::LinuxBpfEventListener;
using qnova_audit::LinuxBpfManager;
using namespace qnova_test;

NetworkConnectionMap networkRecord(const char* comm, std::uint32_t srcPort = 1000) {
    NetworkConnectionMap record;
    std::memset(&record, 0, sizeof record);
    record.type = TYPE_NETWORK_CONNECTION;
    record.IpVersion = IP_V4;
    record.direction = OUTBOUND;
    std::memcpy(record.comm, comm, std::min(std::strlen(comm) + 1, sizeof record.comm));
    record.srcPort = srcPort;
    record.destPort = 2000;
    record.protocol = 17;
    record.srcIp = 0x7f000001;
    record.destIp = 0x7f000001;
    return record;
}

bool hasApplication(const Events& events, const std::string& comm) {
    return std::any_of(events.begin(), events.end(), [&](const dto::EventDto& event) {
        const auto* n = connectionOf(event);
        return n != nullptr && n->application == comm;
    });
}

class RingBufferTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        openReader();
        m_writer = std::make_unique<RecordWriter>();
    }

    void openReader() {
        auto manager = std::make_unique<LinuxBpfManager>();
        m_manager = manager.get();
        m_listener = std::make_unique<LinuxBpfEventListener>(std::move(manager), 100);
    }

    // Empties the ring just before a write: on a busy host unread process
    // records would fill it and the ring would refuse the test's records.
    void drain() {
        for (int i = 0; i < 50 && !m_listener->getLogs().empty(); ++i) {
        }
    }

    LinuxBpfManager* m_manager = nullptr;
    std::unique_ptr<LinuxBpfEventListener> m_listener;
    std::unique_ptr<RecordWriter> m_writer;
};

TEST_F(RingBufferTest, MalformedRecordsAreDroppedAndTheReaderGoesOn) {
    const ProcessRecordFields valid{.pid = 0xdead0001, .filename = "/tmp/bad\xff", .args = {"tab\there"}};
    // An earlier agent's process record: kind 0, one fixed layout, left in a pinned ring.
    std::string earlierLayout(270356, 'A');
    const std::uint32_t earlierKind = TYPE_PROCESS_CREATION_FIXED;
    std::memcpy(earlierLayout.data(), &earlierKind, sizeof earlierKind);
    // Kind 2: sized to its content, with no word for cut texts: its header
    // was the first 32 bytes of today's, the texts followed.
    const std::string current = processRecordBytes(valid);
    std::string unmarkedLayout = current.substr(0, 32) + current.substr(sizeof(ProcessCreationMap));
    const std::uint32_t unmarkedKind = TYPE_PROCESS_CREATION_UNMARKED;
    std::memcpy(unmarkedLayout.data(), &unmarkedKind, sizeof unmarkedKind);

    NetworkConnectionMap unknownKind = networkRecord("x");
    unknownKind.type = static_cast<DataType>(7);
    NetworkConnectionMap processKindNetworkSize = networkRecord("x");
    processKindNetworkSize.type = TYPE_PROCESS_CREATION;
    NetworkConnectionMap noIpVersion = networkRecord("x");
    noIpVersion.IpVersion = static_cast<IpVersion>(9);

    struct Case {
        const char* name;
        std::string bytes;
        bool dropped;
    };
    const Case cases[] = {
        {"two bytes", std::string(2, '\0'), true},
        {"unknown kind", std::string(bytesOf(unknownKind)), true},
        {"process kind of network size", std::string(bytesOf(processKindNetworkSize)), true},
        {"process record of an earlier layout", earlierLayout, true},
        {"process record of the layout before cut texts were marked", unmarkedLayout, true},
        {"process record whose lengths run past its size",
         processRecordBytes(valid, [](ProcessCreationMap& h) { h.argsLength += 4096; }), true},
        {"process record of 65 arguments", processRecordBytes(valid, [](ProcessCreationMap& h) { h.argc = 65; }),
         true},
        {"network record one byte short", std::string(bytesOf(networkRecord("x"))).substr(0, 83), true},
        {"network record of no IP version", std::string(bytesOf(noIpVersion)), true},
        {"process record with unprintable bytes", processRecordBytes(valid), false},
    };
    qnova_test::StderrCapture capture;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        drain();
        const std::uint64_t droppedBefore = m_manager->droppedRecords();
        m_writer->write(c.bytes);
        // A valid record behind it shows the reader went on.
        const std::string sentinel = "sentinel-" + std::to_string(i);
        m_writer->write(bytesOf(networkRecord(sentinel.c_str())));
        const Events events = pollUntil(*m_listener, [&](const Events& e) { return hasApplication(e, sentinel); });
        ASSERT_TRUE(hasApplication(events, sentinel));
        EXPECT_EQ(c.dropped ? 1u : 0u, m_manager->droppedRecords() - droppedBefore);

        if (c.dropped) continue;
        const auto made = std::find_if(events.begin(), events.end(), [](const dto::EventDto& event) {
            const auto* p = processOf(event);
            return p != nullptr && p->pid == 0xdead0001;
        });
        ASSERT_NE(events.end(), made);
        const auto* p = processOf(*made);
        EXPECT_EQ(1, p->argsCount);
        EXPECT_EQ(std::vector<std::string>{"tab\\x09here"}, p->args);
        EXPECT_EQ("/tmp/bad\xef\xbf\xbd", p->executable);
    }
    const std::string err = capture.release();
    EXPECT_NE(std::string::npos, err.find("ring-buffer record dropped")) << err;
}

std::vector<std::int32_t> sequenceOf(const Events& events) {
    std::vector<std::int32_t> sequence;
    for (const dto::EventDto& event : events) {
        const auto* n = connectionOf(event);
        if (n != nullptr && n->application == "qnova-seq") {
            sequence.push_back(n->sourcePort);
        }
    }
    return sequence;
}

TEST_F(RingBufferTest, OnePollTakesAtMostABatchAndNothingIsLostOrDuplicated) {
    constexpr std::uint32_t RECORDS = 5000;
    drain();  // the records below must all be in the ring at once
    m_writer->write(bytesOf(networkRecord("qnova-seq")), RECORDS,
                    static_cast<std::uint32_t>(offsetof(NetworkConnectionMap, srcPort)));

    Events events = m_listener->getLogs();
    // The host's own records share the ring: on a busy host their long
    // command lines can end the batch early, by its byte bound. A batch of
    // these records alone is a whole one.
    EXPECT_LE(events.size(), LinuxBpfManager::MAX_BATCH_RECORDS);
    if (sequenceOf(events).size() == events.size()) {
        EXPECT_EQ(LinuxBpfManager::MAX_BATCH_RECORDS, events.size());
    }
    const Events rest = pollUntil(*m_listener, [&](const Events& e) {
        return sequenceOf(events).size() + sequenceOf(e).size() >= RECORDS;
    });
    events.insert(events.end(), rest.begin(), rest.end());

    const std::vector<std::int32_t> sequence = sequenceOf(events);
    ASSERT_EQ(RECORDS, sequence.size());
    for (std::uint32_t i = 0; i < RECORDS; ++i) {
        ASSERT_EQ(static_cast<std::int32_t>(i), sequence[i]) << "record order broken at " << i;
    }
}

TEST_F(RingBufferTest, LongCommandLinesEndABatchByItsBytesAndNoneIsLost) {
    // 64 arguments of 4 KB: the record that reaches the byte bound ends the
    // batch, far below the record count bound.
    constexpr std::uint32_t RECORDS = 40;
    const std::string bytes = processRecordBytes(
        {.pid = 0xdead0002, .args = std::vector<std::string>(ARGC_MAX, std::string(ARG_LEN_MAX - 1, 'L'))});
    const std::size_t perBatch = (LinuxBpfManager::MAX_BATCH_BYTES + bytes.size() - 1) / bytes.size();
    ASSERT_LT(perBatch, RECORDS);
    drain();
    m_writer->write(bytes, RECORDS);

    const auto mine = [](const Events& events) {
        return static_cast<std::uint32_t>(std::count_if(events.begin(), events.end(), [](const dto::EventDto& e) {
            const auto* p = processOf(e);
            return p != nullptr && p->pid == 0xdead0002;
        }));
    };
    std::uint32_t seen = 0;
    const auto end = std::chrono::steady_clock::now() + EVENT_DEADLINE;
    while (seen < RECORDS && std::chrono::steady_clock::now() < end) {
        // The host's own records may share a batch; they only add bytes.
        const std::uint32_t inBatch = mine(m_listener->getLogs());
        EXPECT_LE(inBatch, perBatch);
        seen += inBatch;
    }
    EXPECT_EQ(RECORDS, seen);
}

TEST_F(RingBufferTest, RecordsLeftInThePinnedRingReachTheNextReader) {
    drain();
    m_writer->write(bytesOf(networkRecord("qnova-left")));
    // The reader goes without consuming; the pinned ring keeps the record.
    m_listener.reset();
    m_manager = nullptr;
    openReader();
    const Events events = pollUntil(*m_listener, [](const Events& e) { return hasApplication(e, "qnova-left"); });
    EXPECT_TRUE(hasApplication(events, "qnova-left"));
}


TEST_F(RingBufferTest, AReaderThatStallsWhileFiveHundredProcessesStartMissesNone) {
    constexpr int WORKERS = 4;
    constexpr int PER_WORKER = 125;
    drain();
    // The reader stalls from here until every process has started, and for a
    // second at least: every record has to wait in the ring.
    const auto stallEnds = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    std::vector<std::thread> workers;
    std::vector<int> failures(WORKERS, 0);
    for (int w = 0; w < WORKERS; ++w) {
        workers.emplace_back([w, &failures] {
            for (int i = 0; i < PER_WORKER; ++i) {
                const std::string id = std::to_string(w * PER_WORKER + i);
                if (waitExit(spawn({"/bin/true", "qnova-stall", id, "argument-of-" + id})) != 0) {
                    ++failures[w];
                }
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    std::this_thread::sleep_until(stallEnds);
    ASSERT_EQ(std::vector<int>(WORKERS, 0), failures);

    // How often each process of the load was seen.
    const std::string trueProgram = std::filesystem::canonical("/bin/true");
    auto seenOf = [&](const Events& events) {
        std::map<std::string, int> seen;
        for (const dto::EventDto& event : events) {
            const auto* p = processOf(event);
            if (p != nullptr && p->args.size() == 4 && p->args[1] == "qnova-stall" &&
                p->executable == trueProgram && p->args[3] == "argument-of-" + p->args[2]) {
                ++seen[p->args[2]];
            }
        }
        return seen;
    };
    Events events = pollUntil(*m_listener, [&](const Events& e) { return seenOf(e).size() == WORKERS * PER_WORKER; });
    // A duplicate would be in the ring by now.
    for (dto::EventDto& event : m_listener->getLogs()) {
        events.push_back(std::move(event));
    }
    const std::map<std::string, int> seen = seenOf(events);
    EXPECT_EQ(static_cast<std::size_t>(WORKERS * PER_WORKER), seen.size());
    for (const auto& [id, count] : seen) {
        EXPECT_EQ(1, count) << "process " << id;
    }
    // The loss count is not checked: it counts the records of every process
    // on the host, and whatever else runs during the stall can fill the ring.
}

}  // namespace

TEST_F(RingBufferTest, ProcessRecordsAFullRingRefusesAreCountedAndReported) {
    // Fills the unread ring, then starts processes whose records find no room.
    auto fillAndLose = [&](int processes) {
        // Records of the largest size fill the ring in a few dozen writes,
        // smaller ones the room they leave, until not even a bare header fits.
        for (const std::size_t argLength : {std::size_t{ARG_LEN_MAX - 1}, std::size_t{63}, std::size_t{0}}) {
            const std::string record = processRecordBytes(
                {.pid = 0xfeed0001,
                 .args = std::vector<std::string>(argLength == 0 ? 0 : ARGC_MAX, std::string(argLength, 'a'))});
            ASSERT_GT(m_writer->writeUntilFull(record, 1000), 0u);
        }
        for (int i = 0; i < processes; ++i) {
            ASSERT_EQ(0, waitExit(spawn({"/bin/true"})));
        }
    };
    drain();
    const std::uint64_t before = m_manager->lostRecords();
    qnova_test::StderrCapture capture;
    fillAndLose(64);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_GE(m_manager->lostRecords() - before, 64u);
    // The reader takes one batch and says the loss so far; more is lost
    // right after, within the same second and the same report window.
    m_listener->getLogs();
    fillAndLose(4);
    ASSERT_FALSE(HasFatalFailure());

    // Once the reader has caught up, the last line said is the kernel's
    // count, exactly. Other tests start processes meanwhile; a round in which
    // the count still moved is tried again.
    std::uint64_t settled = 0;
    bool still = false;
    for (int round = 0; round < 20 && !still; ++round) {
        drain();
        settled = m_manager->lostRecords();
        m_listener->getLogs();
        still = m_manager->lostRecords() == settled;
    }
    // What the reporter still holds back for its window goes out here.
    qnova_lib::reporter().flushAll();
    const std::string err = capture.release();
    ASSERT_TRUE(still) << "the count of lost records never settled";
    EXPECT_GE(settled - before, 68u);
    const std::string said = " records lost since the agent started";
    const std::size_t at = err.rfind(said);
    ASSERT_NE(std::string::npos, at) << err;
    const std::size_t number = err.rfind(' ', at - 1) + 1;
    EXPECT_EQ(std::to_string(settled), err.substr(number, at - number)) << err;
}
