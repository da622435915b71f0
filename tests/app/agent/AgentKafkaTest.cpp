#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/app/agent/AgentConfig.h"
#include "tests/app/agent/AgentEvents.h"
#include "tests/app/agent/AgentProcess.h"
#include "tests/app/agent/MockKafka.h"
#include "tests/support/RefusingPort.h"
#include "tests/support/TestEnvironment.h"

namespace {

using namespace qnova_test;

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

TEST(AgentKafkaTest, KafkaExportersDeliverAuditProvenanceAndAlertEventsUntilSigtermEndsTheAgent) {
    QNOVA_REQUIRE_ROOT();
    MockKafka kafka;
    for (const char* topic : {"os", "provenance", "alerts"}) {
        kafka.createTopic(topic);
    }
    const std::string servers = kafka.bootstrapServers();
    const std::vector<int> ports = freeUdpPorts(3);
    Json config = requiredConfig(ports[0], ports[1]);
    // The audit events go to Kafka as a member of the fan-out (its event log
    // stays, to tell when the probes are attached); provenance and Sigma
    // export to Kafka alone.
    config["os"]["exporter"]["args"]["exporters"].push_back(socketTransport(ports[2]));
    config["os"]["exporter"]["args"]["exporters"].push_back(kafkaExporter(servers, "os"));
    config["provenance"]["exporter"] = kafkaExporter(servers, "provenance");
    config["sigma"] = {{"listener", socketTransport(ports[2])}, {"exporter", kafkaExporter(servers, "alerts")}};

    AgentInstall install;
    install.write("agent.json", config.dump(4));
    const std::string sigmaWord = uniqueWord("qnova-kafka-sigma");
    install.write("rules/test_marker.yml", markerRule(sigmaWord));
    AgentProcess agent(install, {{"--config", "agent.json"}, true, "", ""});
    ASSERT_NO_FATAL_FAILURE(waitUntilAgentSees(install.events("os")));

    const std::string word = uniqueWord("qnova-kafka");
    const std::vector<std::string> echoArgs{"/bin/echo", word};
    const pid_t shell = runCommand({"/bin/sh", "-c", "/bin/echo " + word + "; true"});
    const std::vector<std::string> alertArgs{"/bin/echo", sigmaWord};
    runCommand(alertArgs);

    {
        SCOPED_TRACE("the audit topic");
        const auto isEcho = [&](const Json& d) { return isProcessWithArgs(d, echoArgs); };
        const Documents audit =
            kafka.readUntil("os", [&](const Documents& documents) { return findDocument(documents, isEcho); });
        const Json* event = findDocument(audit, isEcho);
        ASSERT_NE(event, nullptr) << agent.standardError();
        EXPECT_EQ(field(*event, "/process/parent/pid"), shell);
        expectStamped(*event);
    }
    {
        SCOPED_TRACE("the provenance topic");
        const auto isProvenance = [&](const Json& d) {
            return field(d, "/analysis") == "Provenance_Data" && isProcessWithArgs(d, echoArgs);
        };
        const Documents provenance = kafka.readUntil("provenance", [&](const Documents& documents) {
            const Json* event = findDocument(documents, isProvenance);
            return event != nullptr && event + 1 < documents.data() + documents.size();
        });
        const Json* event = findDocument(provenance, isProvenance);
        ASSERT_NE(event, nullptr) << agent.standardError();
        const Json chain = field(*event, "/parent_processes");
        ASSERT_EQ(chain.size(), 2u) << *event;
        EXPECT_EQ(field(chain, "/0/pid"), ::getpid());
        EXPECT_EQ(field(chain, "/1/pid"), shell);
        expectStamped(*event);
        ASSERT_LT(event + 1, provenance.data() + provenance.size());
        EXPECT_EQ(field(*(event + 1), "/message"), "Graph");
        EXPECT_EQ(field(*(event + 1), "/path/2/executable"), std::filesystem::canonical("/bin/echo").string());
    }
    {
        SCOPED_TRACE("the alert topic");
        const auto isAlert = [&](const Json& d) {
            return field(d, "/rule/id") == RULE_ID && isProcessWithArgs(d, alertArgs);
        };
        const Documents alerts =
            kafka.readUntil("alerts", [&](const Documents& documents) { return findDocument(documents, isAlert); });
        const Json* alert = findDocument(alerts, isAlert);
        ASSERT_NE(alert, nullptr) << agent.standardError();
        EXPECT_EQ(field(*alert, "/analysis"), "Alerts");
        expectStamped(*alert);
    }

    // One producer per "kafka" exporter.
    EXPECT_EQ(occurrences(agent.standardOutput(), "producer created\n"), 3u) << agent.standardOutput();
    ASSERT_TRUE(agent.running()) << agent.standardError();
    const std::optional<int> status = agent.terminate();
    ASSERT_TRUE(status) << "still running after SIGTERM";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 15) << describeWaitStatus(*status);
    EXPECT_EQ(processesRunning(install.executable()), std::vector<pid_t>{});
}

// The agent ends its process on SIGTERM without destroying its services: the
// producers' own final report never runs, so the stop says what was still
// queued, one line per producer (three on one topic are not folded together),
// after every other line. The stop keeps to its 10 s from the signal, and a
// second signal ends it at once.
TEST(AgentKafkaTest, StoppedDuringAKafkaOutageTheAgentSaysLastHowManyMessagesEachProducerStillHeld) {
    QNOVA_REQUIRE_ROOT();
    struct Case {
        const char* name;
        bool secondSignal;
        std::chrono::seconds ends;  // after the last signal, or the agent hangs
    };
    // Loose bounds, to catch a stop that waits past its promise: the one
    // stop ends 10 s after its signal, the second signal long before that.
    const Case cases[] = {{"one signal", false, std::chrono::seconds(11)},
                          {"a second signal", true, std::chrono::seconds(4)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RefusingPort down;
        const std::vector<int> ports = freeUdpPorts(2);
        Json config = requiredConfig(ports[0], ports[1]);
        for (int i = 0; i < 3; ++i) {
            config["os"]["exporter"]["args"]["exporters"].push_back(kafkaExporter(down.servers(), "os"));
        }

        AgentInstall install;
        install.write("agent.json", config.dump(4));
        AgentProcess agent(install, {{"--config", "agent.json"}, true, "", ""});
        ASSERT_NO_FATAL_FAILURE(waitUntilAgentSees(install.events("os")));
        // Its event is in the log, so the same batch has been offered to Kafka.
        const std::vector<std::string> echoArgs{"/bin/echo", uniqueWord("qnova-kafka-outage")};
        runCommand(echoArgs);
        const Documents logged = waitForEvents(install.events("os"), [&](const Documents& documents) {
            return findDocument(documents, [&](const Json& d) { return isProcessWithArgs(d, echoArgs); });
        });
        ASSERT_NE(findDocument(logged, [&](const Json& d) { return isProcessWithArgs(d, echoArgs); }), nullptr)
            << agent.standardError();

        ASSERT_TRUE(agent.running()) << agent.standardError();
        ASSERT_EQ(::kill(agent.pid(), SIGTERM), 0);
        if (c.secondSignal) {
            // The first stop has begun its wait for the unreachable broker.
            ASSERT_FALSE(agent.waitEnd(std::chrono::seconds(1))) << "ended before the broker's wait";
            ASSERT_EQ(::kill(agent.pid(), SIGTERM), 0);
        }
        const std::optional<int> status = agent.waitEnd(c.ends);
        ASSERT_TRUE(status) << "still running " << c.ends.count() << " s after the last SIGTERM";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 15) << describeWaitStatus(*status);

        const std::string err = agent.standardError();
        std::smatch said;
        const std::string line = "KafkaProducer: ([0-9]+) messages for topic os not delivered when the producer closed\\n";
        const std::regex last(line + line + line + "$");
        ASSERT_TRUE(std::regex_search(err, said, last)) << err;
        // At least every event logged: none reached the broker.
        for (std::size_t producer = 1; producer <= 3; ++producer) {
            EXPECT_GE(std::stoull(said[producer]), logged.size()) << err;
        }
        EXPECT_EQ(occurrences(err, "not delivered when the producer closed"), 3u) << err;
    }
}

}  // namespace
