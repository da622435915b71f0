/*
 * Drives the audit service end to end over the real probes, with one service built by hand and one
 * built by initAuditApp from a configuration section. Each service runs on its own thread while
 * the test starts processes or opens a loopback TCP connection. The first test collects exported
 * events through a CollectingExporter and waits on it for the matching process-creation and
 * network-connection records. The second reads the JSON file written by a file-stream exporter,
 * polling until a marker argument shows up. Each test calls stop() before it inspects results, and
 * the last test checks that a section without an exporter is refused.
 */
#include "qnova/audit/linux/AuditService.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "qnova/audit/linux/CommunityId.h"
#include "qnova/audit/linux/LinuxBpfEventListener.h"
#include "qnova/audit/linux/LinuxBpfManager.h"
#include "tests/qnova/audit/linux/kernel/KernelEvents.h"
#include "tests/qnova/audit/linux/kernel/KernelSandbox.h"
#include "tests/qnova/audit/linux/kernel/Loopback.h"
#include "tests/support/TempDir.h"
#include "transport/UDPSocketSenders.h"

// The table of the agent's UDP senders that start-up would make, shared by
// the tests here: each uses ports of its own.
static const std::shared_ptr<UDPSocketSenders> SENDERS = std::make_shared<UDPSocketSenders>();

namespace {

using qnova_audit::AuditService;
using qnova_audit::LinuxBpfEventListener;
using qnova_audit::LinuxBpfManager;
using namespace qnova_test;

// Seed passed to getCommunityId for the expected hashes; the service under test must hash with the
// same seed for the comparisons below to hold.
constexpr int SEED = 54313;

class AuditServiceTest : public KernelTest {};

// A process record of the same pid with no arguments is not taken as its exec, so only a record
// with argsCount above zero matches.
bool isExecOf(const dto::EventDto& event, pid_t pid) {
    const auto* p = processOf(event);
    return p != nullptr && p->pid == static_cast<std::uint32_t>(pid) && p->argsCount > 0;
}

TEST_F(AuditServiceTest, ReportsEchoWithItsArgumentsAndATcpConnection) {
    auto exporter = std::make_unique<CollectingExporter>();
    CollectingExporter& sink = *exporter;
    // The listener gets the same bounded poll of 100 that ProbeRecorder uses, so stop() can return
    // without waiting for a further record.
    AuditService service(std::make_unique<LinuxBpfEventListener>(std::make_unique<LinuxBpfManager>(), 100),
                         std::move(exporter));
    service.startThread();

    const pid_t echo = spawn({"/bin/echo", "first", "second"});
    ASSERT_EQ(0, waitExit(echo));
    const TcpConnection tcp = connectTcp();
    // Matches only the client side of this one connection by its ephemeral port pair, so
    // connections of other processes on the host are ignored.
    auto isClient = [&](const dto::EventDto& event) {
        const auto* n = connectionOf(event);
        return n != nullptr && n->sourcePort == tcp.clientPort && n->destinationPort == tcp.serverPort;
    };
    // Blocks until both records are exported or EVENT_DEADLINE passes; on a time-out the ASSERT_NE
    // checks below fail instead of hanging.
    const Events events = sink.waitFor([&](const Events& e) {
        return std::any_of(e.begin(), e.end(), [&](const auto& event) { return isExecOf(event, echo); }) &&
               std::any_of(e.begin(), e.end(), isClient);
    });
    // Stopped before inspection; `events` is the copy waitFor returned, so later exports cannot
    // change it.
    service.stop();

    const auto exec = std::find_if(events.begin(), events.end(), [&](const auto& e) { return isExecOf(e, echo); });
    ASSERT_NE(events.end(), exec);
    EXPECT_EQ("Process_Creation", exec->message);
    const auto* process = processOf(*exec);
    // The executable is compared with the canonical path because the recorded path is a resolved
    // one, not the argv[0] text.
    EXPECT_EQ(std::filesystem::canonical("/bin/echo"), process->executable);
    EXPECT_EQ((std::vector<std::string>{"/bin/echo", "first", "second"}), process->args);
    EXPECT_EQ(static_cast<std::uint32_t>(echo), process->pid);
    // The test process itself spawned echo, so it is expected as the parent.
    EXPECT_EQ(static_cast<std::uint32_t>(getpid()), process->parentPid);

    const auto client = std::find_if(events.begin(), events.end(), isClient);
    ASSERT_NE(events.end(), client);
    EXPECT_EQ("Network_Connection", client->message);
    const auto* connection = connectionOf(*client);
    EXPECT_EQ("tcp", connection->transport);
    EXPECT_EQ("outbound", connection->direction);
    EXPECT_EQ("127.0.0.1", connection->sourceIp);
    EXPECT_EQ("127.0.0.1", connection->destinationIp);
    // The connecting socket belongs to this process and thread, so its pid and the thread's
    // command name are expected.
    EXPECT_EQ(static_cast<std::int32_t>(getpid()), connection->pid);
    EXPECT_EQ(threadComm(), connection->application);
    // Community id of the full tuple, with 6 as the IP protocol number of TCP.
    EXPECT_EQ(getCommunityId("127.0.0.1", "127.0.0.1", tcp.clientPort, tcp.serverPort, 6, SEED),
              connection->communityId);
    // The alternate id uses a wildcard source address and port 0 with the same destination and
    // protocol.
    EXPECT_EQ(getCommunityId("0.0.0.0", "127.0.0.1", 0u, tcp.serverPort, 6, SEED), connection->altCommunityId);
}

// Minimal OS-type section carrying only the given exporter, or none.
config::Config osSection(std::optional<config::ExporterConfig> exporter) {
    config::Config section;
    section.serviceType = config::Config::ServiceType::OS;
    section.exporterConfig = std::move(exporter);
    return section;
}

TEST_F(AuditServiceTest, InitAuditAppExportsProbeEventsThroughTheSectionsExporter) {
    const TempDir dir;
    const std::string out = dir.file("events.json");
    // Built the way the agent builds it, with a file-stream exporter writing to `out`.
    std::unique_ptr<AuditService> service =
        qnova_audit::initAuditApp(osSection(config::ExporterConfig{"file_stream", config::FileStreamConfig{out}}), SENDERS);
    service->startThread();

    const pid_t echo = spawn({"/bin/echo", "qnova-init-audit-app"});
    ASSERT_EQ(0, waitExit(echo));
    // Re-reads the file every 20 ms until the marker argument appears or EVENT_DEADLINE passes;
    // the final EXPECT reports a time-out.
    const auto deadline = std::chrono::steady_clock::now() + EVENT_DEADLINE;
    while (readFile(out).find("qnova-init-audit-app") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    service->stop();
    // The agent's listener waits without a time-out: one more record ends the pass.
    ASSERT_EQ(0, waitExit(spawn({"/bin/true"})));
    // Destroyed only after the extra record has let the listener return, and before the file is
    // read for the last time.
    service.reset();

    EXPECT_NE(std::string::npos, readFile(out).find("qnova-init-audit-app"));
}

TEST_F(AuditServiceTest, InitAuditAppRefusesASectionWithoutExporterBeforeLoading) {
    // The missing exporter must be rejected with invalid_argument.
    EXPECT_THROW(qnova_audit::initAuditApp(osSection(std::nullopt), SENDERS), std::invalid_argument);
    // Nothing was loaded or locked: a manager can be built right away.
    EXPECT_NO_THROW(LinuxBpfManager{});
}

}  // namespace
