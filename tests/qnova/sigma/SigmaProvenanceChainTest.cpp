/*
 * Runs the provenance and Sigma services together over UDP, wired as in the agent, to check that a
 * network rule keyed on Image matches only through the chain the provenance service attaches.
 * Events from the two helpers below go to the provenance service's port. Its socket exporter
 * forwards them to the Sigma service's port, and the Sigma service writes each alert as one JSON
 * line to a file. The test waits for the expected alerts, stops both services, then rereads the
 * file so that any late extra alert still fails the count.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "qnova/lib/utils/JsonReader.h"
#include "qnova/prov/ProvenanceApp.h"
#include "qnova/sigma/SigmaApp.h"
#include "tests/qnova/sigma/SigmaTestEvents.h"
#include "tests/qnova/sigma/SigmaTestWiring.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestEnvironment.h"
#include "transport/UDPSocketEventExporter.h"
#include "transport/UDPSocketSenders.h"

// The table of the agent's UDP senders that start-up would make, shared by
// the tests here: each uses ports of its own.
static const std::shared_ptr<UDPSocketSenders> SENDERS = std::make_shared<UDPSocketSenders>();

namespace {

using namespace qnova_sigma_test;

// Builds a process-creation event through the shared helper and then overrides its pid and parent
// pid, since the provenance service links a child to its parent by these numbers.
dto::EventDto started(std::uint32_t pid, std::uint32_t parentPid, const std::string& exe, const std::string& parent) {
    dto::EventDto event = processEvent(exe, parent, {exe});
    auto& process = std::get<ProcessCreationDto::ProcessCreation>(event.payload);
    process.pid = pid;
    process.parentPid = parentPid;
    return event;
}

// Builds a connection to port 4444 owned by `pid`, with an empty chain ({}), so any image a rule
// sees must come from the provenance service. The 40000 + pid offset only keeps each event's
// second port distinct.
dto::EventDto connected(std::int32_t pid) {
    dto::EventDto event = networkEvent(4444, 40000 + pid, {}, false);
    std::get<NetworkConnectionDto::NetworkConnection>(event.payload).pid = pid;
    return event;
}

// The image of a network rule is known only from the chain that the
// provenance service adds: the two services run wired as in the agent, the
// provenance service's socket exporter feeding the Sigma service's listener.
TEST(SigmaProvenanceChainTest, NetworkImageRulesMatchThroughTheProvenanceService) {
    qnova_test::TempDir dir;
    std::filesystem::create_directory(dir.path() / "rules");
    // nc-4444 needs an image ending in /nc and port 4444 together; sshd-child fires on any process
    // whose parent image ends in /sshd, which gives the nc start its own alert.
    dir.write("rules/nc.yml", ruleText("network_connection",
                                       "    selection:\n"
                                       "        Image|endswith: '/nc'\n"
                                       "        DestinationPort: 4444\n",
                                       "id: nc-4444\n"));
    dir.write("rules/sshd-child.yml",
              ruleText("process_creation", "    selection:\n        ParentImage|endswith: '/sshd'\n",
                       "id: sshd-child\n"));
    const std::string alertsFile = dir.file("alerts.jsonl");

    int sigmaPort = 0;
    // The Sigma service is built first because the provenance exporter below needs the port it
    // ended up on, which onFreePort writes into sigmaPort.
    auto sigma = onFreePort<std::unique_ptr<qnova_sigma::SigmaService>>(
        [&](int p) {
            return qnova_sigma::initSigmaApp(section(config::Config::ServiceType::SIGMA, p, alertsFile), SENDERS,
                                             dir.file("rules"));
        },
        sigmaPort);
    int provenancePort = 0;
    auto provenance = onFreePort<std::unique_ptr<qnova_prov::ProvenanceService>>(
        [&](int p) {
            config::Config c = section(config::Config::ServiceType::PROVENANCE, p, "");
            // Points the provenance exporter at the Sigma listener; this socket link is the path
            // under test.
            c.exporterConfig = config::ExporterConfig{"socket", config::SocketConfig{sigmaPort}};
            return qnova_prov::initProvenanceApp(c, SENDERS);
        },
        provenancePort);
    sigma->startThread();
    provenance->startThread();

    UDPSocketEventExporter audit(provenancePort, SENDERS);
    // Expected: the sshd start matches nothing; nc (900, parent 800) matches sshd-child;
    // connection 800's chain ends in sshd; 900's chain ends in nc and matches nc-4444; 950 has no
    // chain, so two alerts in all.
    audit.exportData({
        started(800, 1, "/usr/sbin/sshd", "/sbin/init"),
        started(900, 800, "/usr/bin/nc", "/usr/sbin/sshd"),
        connected(800),  // sshd itself owns this one: not the image
        connected(900),
        connected(950),  // owner never seen: empty chain
    });
    std::vector<std::string> found = waitForLines(alertsFile, 2);
    provenance->stop();
    sigma->stop();
    provenance->waitThreadComplete();
    sigma->waitThreadComplete();
    // Reread only after both threads have finished, so that an alert written after the wait, for
    // example for pid 800 or 950, still breaks the size check.
    found = lines(alertsFile);

    ASSERT_EQ(2u, found.size());
    // The process alert is expected before the network alert, the order in which their events were
    // sent.
    const auto alert0 = qnova_lib::JsonReader::parse(found[0]).get<dto::EventDto>();
    const auto alert1 = qnova_lib::JsonReader::parse(found[1]).get<dto::EventDto>();
    EXPECT_EQ("sshd-child", std::get<AlertDto::Alert>(alert0.analysisPayload).id);
    EXPECT_EQ(900u, std::get<ProcessCreationDto::ProcessCreation>(alert0.payload).pid);
    EXPECT_EQ("nc-4444", std::get<AlertDto::Alert>(alert1.analysisPayload).id);
    EXPECT_EQ(900, std::get<NetworkConnectionDto::NetworkConnection>(alert1.payload).pid);
    EXPECT_EQ("Alerts", alert1.analysis);
}

}  // namespace
