#include "qnova/prov/ProvenanceApp.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qnova/lib/utils/CutMark.h"
#include "qnova/lib/utils/JsonReader.h"
#include "runtime/TransportFactory.h"
#include "tests/qnova/prov/ProvEvents.h"
#include "tests/support/ServiceHarness.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestEnvironment.h"
#include "transport/UDPSocketEventExporter.h"
#include "transport/UDPSocketSenders.h"

// The table of the agent's UDP senders that start-up would make, shared by
// the tests here: each uses ports of its own.
static const std::shared_ptr<UDPSocketSenders> SENDERS = std::make_shared<UDPSocketSenders>();

using namespace prov_test;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtimes' own count; the compiler ships no header for it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

config::Config provenanceSection(int port, const std::string& output) {
    config::Config c;
    c.serviceType = config::Config::ServiceType::PROVENANCE;
    c.listenerConfig = config::ListenerConfig{"socket", config::SocketConfig{port}};
    c.exporterConfig = config::ExporterConfig{"file_stream", config::FileStreamConfig{output}};
    c.metadata = config::Metadata{"8.11.0", "0.0.0", "device", "10.0.0.1", "agent-1"};
    return c;
}

std::unique_ptr<qnova_prov::ProvenanceService> onFreePort(const std::string& output, int& port) {
    return qnova_test::onFreePort<std::unique_ptr<qnova_prov::ProvenanceService>>(
        [&](int p) { return qnova_prov::initProvenanceApp(provenanceSection(p, output), SENDERS); }, port);
}

// The exporter's events once there are `count` of them, or what is there at the deadline.
std::vector<dto::EventDto> waitForEvents(const std::string& path, std::size_t count) {
    std::vector<dto::EventDto> events;
    for (const std::string& line : qnova_test::waitForLines(path, count)) {
        events.push_back(qnova_lib::JsonReader::parse(line).get<dto::EventDto>());
    }
    return events;
}

}  // namespace

// Events from the audit service arrive as datagrams; the running service's
// chains and paths come back out of its file exporter.
TEST(ProvenanceAppTest, RunningServiceAttachesAncestryToEventsFromUdp) {
    qnova_test::TempDir dir;
    const std::string output = dir.file("provenance.jsonl");
    int port = 0;
    auto service = onFreePort(output, port);
    service->startThread();
    qnova_test::StopOnExit<qnova_prov::ProvenanceService> stopper{*service};

    dto::EventDto software = header(dto::SOFTWAREINSTALLEDLABEL);
    software.payload = SoftwareInstalledDto::SoftwareInstalled{};
    UDPSocketEventExporter audit(port, SENDERS);
    audit.exportData({created(800, 1, "/usr/sbin/sshd", "/sbin/init"), software,
                      created(900, 800, "/usr/bin/bash", "/usr/sbin/sshd"),
                      created(900, 900, "/usr/bin/bash", "/usr/bin/bash"), connection(900), connection(-1)});
    const std::vector<dto::EventDto> out = waitForEvents(output, 10);

    ASSERT_EQ(out.size(), 10u);
    const Chain bash = {{1, "/sbin/init"}, {800, "/usr/sbin/sshd"}};
    EXPECT_EQ(chainOf(out[0]), (Chain{{1, "/sbin/init"}}));
    EXPECT_EQ(chainOf(out[2]), bash);
    EXPECT_EQ(chainOf(out[4]), bash);  // the thread kept its process's node
    EXPECT_EQ(pathOf(out[5]), (std::vector<std::string>{"Process:/sbin/init", "Process:/usr/sbin/sshd",
                                                         "Process:/usr/bin/bash"}));
    EXPECT_EQ(chainOf(out[6]), (Chain{{1, "/sbin/init"}, {800, "/usr/sbin/sshd"}, {900, "/usr/bin/bash"}}));
    EXPECT_EQ(pathOf(out[7]), (std::vector<std::string>{"Process:/sbin/init", "Process:/usr/sbin/sshd",
                                                         "Process:/usr/bin/bash", "Traffic:40000"}));
    EXPECT_EQ(chainOf(out[8]), Chain{});
    EXPECT_EQ(pathOf(out[9]), (std::vector<std::string>{"Traffic:40000"}));
    for (const dto::EventDto& e : out) {
        EXPECT_TRUE(e.qnovaId.empty());  // a file stream does not stamp metadata
    }
}

// The bytes the program's allocations hold. A sanitizer's allocator keeps its
// own heap, which the C library's count never sees.
double heapBytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return static_cast<double>(__sanitizer_get_current_allocated_bytes());
#else
    const struct mallinfo2 info = ::mallinfo2();
    return static_cast<double>(info.uordblks + info.hblkhd);
#endif
}

// Creation events whose executable names pass the kernel's limit, each the
// child of the one before, so chains run 128 deep and the line far deeper, more
// of them than the table's budget holds. The service keeps to its table's
// budget, cuts the names to the kernel's limit, and every chain it emits is
// still right for the nodes it kept. What a node holds is the same for any
// name past the limit, so names just past it show the budget as well as names
// that fill a datagram would.
TEST(ProvenanceAppTest, HostileEventsOverUdpStayWithinTheTablesBudget) {
    constexpr std::size_t TABLE_BYTES = std::size_t{3} << 19;  // far fewer than the 960 nodes' 4 MB
    constexpr std::uint32_t FIRST = 1000;
    constexpr std::uint32_t PROCESSES = 960;  // a multiple of PER_SEND; 4 MB of datagrams
    constexpr std::uint32_t PER_SEND = 80;
    const auto exeOf = [](std::uint32_t pid) {
        std::string exe = "/tmp/" + std::to_string(pid) + "/";
        return exe.append(qnova_prov::ProvenanceService::MAX_PATH_BYTES + 100 - exe.size(), 'x');
    };
    const auto parentOf = [](std::uint32_t pid) { return "/usr/bin/p" + std::to_string(pid); };

    qnova_test::TempDir dir;
    const std::string output = dir.file("provenance.jsonl");
    int port = 0;
    auto service = qnova_test::onFreePort<std::unique_ptr<qnova_prov::ProvenanceService>>(
        [&](int p) {
            const config::Config section = provenanceSection(p, output);
            auto listener = getListenerFromConfig(section, SENDERS);
            auto exporter = getExporterFromConfig(section, SENDERS);
            return std::make_unique<qnova_prov::ProvenanceService>(
                std::move(listener), std::move(exporter), qnova_prov::ProvenanceService::MAX_PROCESSES, TABLE_BYTES);
        },
        port);
    service->startThread();
    qnova_test::StopOnExit<qnova_prov::ProvenanceService> stopper{*service};

    UDPSocketEventExporter audit(port, SENDERS);
    const double heapBefore = heapBytes();
    const std::vector<std::uint32_t> owners = {FIRST, FIRST + 200, FIRST + 400, FIRST + PROCESSES - 1};
    std::size_t sent = 0;
    for (std::uint32_t pid = FIRST; pid < FIRST + PROCESSES; pid += PER_SEND) {
        std::vector<dto::EventDto> batch;
        for (std::uint32_t child = pid; child < pid + PER_SEND; ++child) {
            dto::EventDto event = created(child, child - 1, exeOf(child), parentOf(child - 1));
            std::get<ProcessCreationDto::ProcessCreation>(event.payload).args = {"run"};
            batch.push_back(std::move(event));
        }
        sent += batch.size();
        audit.exportData(std::move(batch));
        ASSERT_EQ(qnova_test::waitForLines(output, 2 * sent).size(), 2 * sent);
    }
    std::vector<dto::EventDto> connections;
    for (const std::uint32_t owner : owners) {
        connections.push_back(connection(static_cast<std::int32_t>(owner)));
    }
    audit.exportData(connections);
    ASSERT_EQ(qnova_test::waitForLines(output, 2 * (sent + owners.size())).size(), 2 * (sent + owners.size()));

    // Everything has been handled and written: what the heap still holds is the
    // service's (its table, its transports' buffers, about 2 MB). A table past
    // its budget would hold more than 2 MB above it.
    EXPECT_LT(heapBytes() - heapBefore, static_cast<double>(TABLE_BYTES + (std::size_t{3} << 20)));

    const std::vector<dto::EventDto> out = waitForEvents(output, 2 * (sent + owners.size()));
    // A process's chain is its newest ancestors, as the events named them.
    const auto ancestry = [&](std::uint32_t pid, std::size_t length) {
        Chain chain;
        for (std::uint32_t q = pid - static_cast<std::uint32_t>(length) + 1; q <= pid; ++q) {
            chain.emplace_back(q - 1, parentOf(q - 1));
        }
        return chain;
    };
    for (std::uint32_t i = 0; i < PROCESSES; ++i) {
        const std::uint32_t pid = FIRST + i;
        SCOPED_TRACE("process " + std::to_string(pid));
        const Chain expected =
            ancestry(pid, std::min<std::size_t>(i + 1, qnova_prov::ProvenanceService::MAX_ANCESTORS));
        EXPECT_EQ(chainOf(out[2 * i]), expected);
        ASSERT_EQ(pathOf(out[2 * i + 1]).size(), expected.size() + 1);
    }
    // An owner the table forgot has no chain; one it kept has its own. The
    // least recently used go first: the oldest owner is forgotten, the newest
    // never, and no owner is forgotten while an older one is kept.
    bool olderKept = false;
    for (std::size_t k = 0; k < owners.size(); ++k) {
        const std::uint32_t owner = owners[k];
        SCOPED_TRACE("connection of " + std::to_string(owner));
        const Chain chain = chainOf(out[2 * (PROCESSES + k)]);
        Chain expected = ancestry(owner, std::min<std::size_t>(owner - FIRST + 1,
                                                               qnova_prov::ProvenanceService::MAX_ANCESTORS - 1));
        // The owner's name as kept: cut to the kernel's limit for a path,
        // the cut mark included.
        const std::string mark(qnova_lib::CUT_MARK);
        expected.emplace_back(owner,
                              exeOf(owner).substr(0, qnova_prov::ProvenanceService::MAX_PATH_BYTES - mark.size()) + mark);
        if (owner == owners.front()) {
            EXPECT_EQ(chain, Chain{});
        } else if (owner == owners.back()) {
            EXPECT_EQ(chain, expected);
        }
        if (chain.empty()) {
            EXPECT_FALSE(olderKept) << "forgotten, though an older owner was kept";
        } else {
            EXPECT_EQ(chain, expected);
            olderKept = true;
        }
    }
}

// A batch whose output would pass the bound sends what it has made before
// it makes more; nothing is lost or reordered, and what the batch step still
// returns stays within the bound.
TEST(ProvenanceAppTest, SendsTheOutputMadeSoFarOncePastTheBound) {
    constexpr std::size_t OUTPUT_BYTES = 64 << 10;
    constexpr std::uint32_t PROCESSES = 60;
    qnova_test::TempDir dir;
    const std::string output = dir.file("provenance.jsonl");
    const config::Config section = provenanceSection(1, output);
    // Never started: the test calls the batch step itself, and the exporter
    // it was given receives the early part of the output meanwhile.
    qnova_prov::ProvenanceService service(nullptr, getExporterFromConfig(section, SENDERS),
                                          qnova_prov::ProvenanceService::MAX_PROCESSES,
                                          qnova_prov::ProvenanceService::MAX_TABLE_BYTES, OUTPUT_BYTES);
    const std::string folder = "/opt/" + std::string(3000, 'f');
    std::vector<dto::EventDto> batch;
    for (std::uint32_t pid = 2; pid < 2 + PROCESSES; ++pid) {
        batch.push_back(created(pid, pid - 1, folder + "/p" + std::to_string(pid),
                                folder + "/p" + std::to_string(pid - 1)));
    }
    const std::vector<dto::EventDto> returned = service.process(batch);

    const std::vector<dto::EventDto> sent = waitForEvents(output, 2 * PROCESSES - returned.size());
    ASSERT_FALSE(sent.empty());
    std::vector<dto::EventDto> all = sent;
    all.insert(all.end(), returned.begin(), returned.end());
    ASSERT_EQ(all.size(), 2 * PROCESSES);
    std::size_t returnedBytes = 0;
    for (std::uint32_t i = 0; i < PROCESSES; ++i) {
        SCOPED_TRACE("process " + std::to_string(2 + i));
        const auto& payload = std::get<ProcessCreationDto::ProcessCreation>(all[2 * i].payload);
        EXPECT_EQ(payload.pid, 2 + i);
        EXPECT_EQ(chainOf(all[2 * i]).back().first, 1 + i);
        EXPECT_EQ(pathOf(all[2 * i + 1]).back(), "Process:" + payload.executable);
        if (2 * i >= sent.size()) {
            for (const auto& ancestor : chainOf(all[2 * i])) {
                returnedBytes += 2 * ancestor.second.size();  // in the chain and in the path
            }
            returnedBytes += 2 * payload.executable.size() + payload.parentExecutable.size();
        }
    }
    // The part returned is what the bound let accumulate, with at most one
    // pair past it.
    EXPECT_LT(returnedBytes, OUTPUT_BYTES + 2 * qnova_prov::ProvenanceService::MAX_CHAIN_BYTES + 4 * folder.size());
}

TEST(ProvenanceAppTest, RefusesASectionWithoutUsableTransportsBeforeBuildingAnything) {
    struct Case {
        const char* name;
        std::function<void(config::Config&)> spoil;
        const char* message;
    };
    const Case cases[] = {
        {"no listener", [](config::Config& c) { c.listenerConfig.reset(); }, "Section \"provenance\" has no listener"},
        {"unknown listener", [](config::Config& c) { c.listenerConfig->type = "kafka"; },
         "Section \"provenance\" names an unknown listener type \"kafka\""},
        {"no exporter", [](config::Config& c) { c.exporterConfig.reset(); }, "Section \"provenance\" has no exporter"},
        {"unknown exporter", [](config::Config& c) { c.exporterConfig->type = "syslog"; },
         "Section \"provenance\" names an unknown exporter type \"syslog\""},
    };
    qnova_test::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string output = dir.file(std::string(c.name) + ".jsonl");
        config::Config section = provenanceSection(1, output);
        c.spoil(section);
        try {
            qnova_prov::initProvenanceApp(section, SENDERS);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_FALSE(std::filesystem::exists(output));
    }
}
