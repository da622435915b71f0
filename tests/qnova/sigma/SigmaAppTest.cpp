/*
 * Builds the Sigma service through initSigmaApp and checks it from the outside. The first test
 * starts a service thread, sends datagrams through a UDP exporter, waits for the file exporter's
 * JSON lines and then compares them byte for byte. The other tests check four things: a section
 * with a missing or unknown listener or exporter is refused with std::invalid_argument before
 * anything exists; the two-argument overload reads rules from the working directory's rules
 * folder; and a missing folder or a bad rule ends the build with an exception.
 */
#include "qnova/sigma/SigmaApp.h"

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <stdexcept>

#include <gtest/gtest.h>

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
using qnova_sigma::SigmaService;

// Passed to section and fileSection so the built config is the sigma section, whose name appears
// in the refusal messages below.
constexpr auto SIGMA = config::Config::ServiceType::SIGMA;

// Process-creation rule that holds for any process whose Image contains /curl; its medium level
// shows up as risk static_level Warning in the alert.
const char* CURL_RULE =
    "title: Curl run\n"
    "id: 0b9b2d8c-0000-4000-8000-000000000001\n"
    "author: Author A\n"
    "level: medium\n"
    "logsource:\n"
    "    product: linux\n"
    "    category: process_creation\n"
    "detection:\n"
    "    selection:\n"
    "        Image|endswith: '/curl'\n"
    "    condition: selection\n";

// Network rule whose two selection keys must both hold: the owning process ends in /nc and the
// destination port is 4444. Its critical level becomes static_level Critical.
const char* NC_RULE =
    "title: Netcat to 4444\n"
    "id: 0b9b2d8c-0000-4000-8000-000000000002\n"
    "author: Author B\n"
    "level: critical\n"
    "logsource:\n"
    "    product: linux\n"
    "    category: network_connection\n"
    "detection:\n"
    "    selection:\n"
    "        Image|endswith: '/nc'\n"
    "        DestinationPort: 4444\n"
    "    condition: selection\n";

// Events arrive as datagrams and the alerts leave through the file exporter,
// each document exactly as peers read it.
TEST(SigmaAppTest, RunningServiceTurnsMatchedDatagramsIntoAlertDocuments) {
    // Each test gets its own temporary folder, so rule files and the alert output never mix
    // between tests.
    qnova_test::TempDir dir;
    std::filesystem::create_directory(dir.path() / "rules");
    dir.write("rules/curl.yml", CURL_RULE);
    dir.write("rules/nc.yml", NC_RULE);
    // The file exporter appends one JSON document per line here, and the test reads it back.
    const std::string output = dir.file("alerts.jsonl");
    // Filled in by onFreePort through the reference, so the datagram exporter below can target the
    // port the service listens on.
    int port = 0;
    std::unique_ptr<SigmaService> service = onFreePort<std::unique_ptr<SigmaService>>(
        [&](int p) { return qnova_sigma::initSigmaApp(section(SIGMA, p, output), SENDERS, dir.file("rules")); }, port);
    // The service reads datagrams on its own thread. It has to be stopped and joined before the
    // final read so that no alert is still being written.
    service->startThread();

    // A CPU status event matches neither rule's category, so it must produce no alert.
    dto::EventDto cpu;
    fillHeader(cpu);
    cpu.message = dto::CPUSTATUSLABEL;
    cpu.payload = CpuStatusDto::CpuStatus{};
    UDPSocketEventExporter audit(port, SENDERS);
    // Four events in one export. Curl matches the first rule. The network event's chain ends in
    // /usr/bin/nc and its destination is 4444, so it matches the second rule. The CPU event and
    // /usr/bin/id match nothing, which gives exactly two alerts, in the order their events were
    // sent.
    audit.exportData({processEvent("/usr/bin/curl", "/usr/sbin/cron", {"curl", "-k", "https://example.org"}), cpu,
                      networkEvent(4444, 40000, {{1, "/sbin/init"}, {900, "/usr/bin/nc"}}),
                      processEvent("/usr/bin/id")});
    // Blocks until two lines exist; the list is read again after the join so that any extra alert
    // written later is also counted.
    std::vector<std::string> alerts = waitForLines(output, 2);
    service->stop();
    service->waitThreadComplete();
    alerts = lines(output);

    // The expected documents in event order: fields are sorted by key, and the header values come
    // from fillHeader.
    const std::vector<std::string> expected = {
        R"({"@timestamp":"2024-05-01T10:11:12Z","analysis":"Alerts","count":3,"ecs":{"version":"8.11.0"},)"
        R"("host":{"hostname":"host-a","ip":"10.0.0.7","os":{"type":"Linux","version":"6.1.0"}},)"
        R"("labels":{"qnovaId":""},"message":"Process_Creation",)"
        R"("process":{"args":["curl","-k","https://example.org"],"args_count":3,"executable":"/usr/bin/curl",)"
        R"("parent":{"executable":"/usr/sbin/cron","pid":4000},"pid":4242},)"
        R"("risk":{"static_level":"Warning"},)"
        R"("rule":{"author":"Author A","category":"process_creation",)"
        R"("id":"0b9b2d8c-0000-4000-8000-000000000001","name":"Curl run"},)"
        R"("tags":["0.0.0"],"threat":{"enrichments":{"matched":{"occurred":"2024-05-01T10:11:12Z"}}},)"
        R"("user":{"name":"root"}})",
        // The provenance chain the event carried is not passed on.
        R"({"@timestamp":"2024-05-01T10:11:12Z","analysis":"Alerts","count":3,)"
        R"("destination":{"ip":"93.184.216.34","port":4444},"ecs":{"version":"8.11.0"},)"
        R"("host":{"hostname":"host-a","ip":"10.0.0.7","os":{"type":"Linux","version":"6.1.0"}},)"
        R"("labels":{"qnovaId":""},"message":"Network_Connection",)"
        R"("network":{"alt_community_id":"1:def","application":"curl","community_id":"1:abc",)"
        R"("direction":"outbound","transport":"tcp"},"process":{"pid":4242},)"
        R"("risk":{"static_level":"Critical"},)"
        R"("rule":{"author":"Author B","category":"network_connection",)"
        R"("id":"0b9b2d8c-0000-4000-8000-000000000002","name":"Netcat to 4444"},)"
        R"("source":{"ip":"10.0.0.7","port":40000},"tags":["0.0.0"],)"
        R"("threat":{"enrichments":{"matched":{"occurred":"2024-05-01T10:11:12Z"}}}})",
    };
    // Asserted before the loop so that indexing alerts[i] cannot run past its end.
    ASSERT_EQ(2u, alerts.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(expected[i], alerts[i]);
    }
}

TEST(SigmaAppTest, RefusesASectionWithoutUsableTransportsBeforeBuildingAnything) {
    struct Case {
        const char* name;
        std::function<void(config::Config&)> spoil;
        const char* message;
    };
    // Each case spoils one transport of an otherwise valid section; the expected messages quote
    // the section name and the offending type.
    const Case cases[] = {
        {"no listener", [](config::Config& c) { c.listenerConfig.reset(); }, "Section \"sigma\" has no listener"},
        {"unknown listener", [](config::Config& c) { c.listenerConfig->type = "kafka"; },
         "Section \"sigma\" names an unknown listener type \"kafka\""},
        {"no exporter", [](config::Config& c) { c.exporterConfig.reset(); }, "Section \"sigma\" has no exporter"},
        {"unknown exporter", [](config::Config& c) { c.exporterConfig->type = "syslog"; },
         "Section \"sigma\" names an unknown exporter type \"syslog\""},
    };
    qnova_test::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string output = dir.file(std::string(c.name) + ".jsonl");
        // Port 1 is never opened, since the section is refused before any transport is built.
        config::Config sigma = section(SIGMA, 1, output);
        c.spoil(sigma);
        try {
            // The folder does not exist either: the section is refused before it is read.
            qnova_sigma::initSigmaApp(sigma, SENDERS, dir.file("no-rules"));
            // Reached only if initSigmaApp returned normally, which would mean the spoiled section
            // was accepted.
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(c.message, e.what());
        }
        // No output file means the file exporter was never created for the refused section.
        EXPECT_FALSE(std::filesystem::exists(output));
    }
}

TEST(SigmaAppTest, RulesComeFromTheRulesFolderOfTheWorkingDirectory) {
    qnova_test::TempDir dir;
    std::filesystem::create_directory(dir.path() / "rules");
    // The file has no .yml extension and still provides the rule that matches below.
    dir.write("rules/curl", CURL_RULE);
    const std::string output = dir.file("alerts.jsonl");
    // Each test case runs in its own process, so moving it does not disturb others.
    ASSERT_EQ(0, ::chdir(dir.path().c_str()));
    std::unique_ptr<SigmaService> service =
        qnova_sigma::initSigmaApp(fileSection(SIGMA, dir.file("events.json"), output), SENDERS);
    // process() matches events directly and returns the alert events, without a listener or
    // exporter in the way.
    const std::vector<dto::EventDto> alerts = service->process({processEvent("/usr/bin/curl")});
    ASSERT_EQ(1u, alerts.size());
    EXPECT_EQ("Curl run", std::get<AlertDto::Alert>(alerts[0].analysisPayload).name);
}

TEST(SigmaAppTest, RuleLoadFailuresEndTheBuild) {
    qnova_test::TempDir dir;
    const std::string output = dir.file("alerts.jsonl");
    const auto build = [&](const std::string& folder) {
        return qnova_sigma::initSigmaApp(fileSection(SIGMA, dir.file("events.json"), output), SENDERS, folder);
    };
    // A folder that does not exist surfaces as the filesystem library's own error.
    EXPECT_THROW(build(dir.file("missing")), std::filesystem::filesystem_error);

    std::filesystem::create_directory(dir.path() / "rules");
    // A rule whose only selection key is User, with no title or id, makes the build throw
    // runtime_error with this message. A single bad file therefore stops the whole service from
    // being built.
    dir.write("rules/user.yml",
              "logsource:\n    category: process_creation\ndetection:\n    selection:\n        User: root\n");
    try {
        build(dir.file("rules"));
        ADD_FAILURE() << "built";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("Invalid selection type", e.what());
    }
}

}  // namespace
