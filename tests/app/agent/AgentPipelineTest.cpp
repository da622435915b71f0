#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qnova/lib/utils/UniqueFd.h"
#include "tests/app/agent/AgentConfig.h"
#include "tests/app/agent/AgentEvents.h"
#include "tests/app/agent/AgentProcess.h"
#include "tests/support/TestEnvironment.h"

namespace {

using namespace qnova_test;
using qnova_lib::UniqueFd;

// A TCP connection over 127.0.0.1 that carried one byte; returns the
// server's port.
int connectOverLoopback() {
    const auto check = [](bool ok, const char* what) {
        if (!ok) {
            throw std::runtime_error(what);
        }
    };
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const UniqueFd server(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    check(server && ::bind(server.get(), reinterpret_cast<sockaddr*>(&address), length) == 0 &&
              ::listen(server.get(), 1) == 0 &&
              ::getsockname(server.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0,
          "listening socket");
    const UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    check(client && ::connect(client.get(), reinterpret_cast<sockaddr*>(&address), length) == 0, "connect");
    const UniqueFd accepted(::accept4(server.get(), nullptr, nullptr, SOCK_CLOEXEC));
    char byte = 'x';
    check(accepted && ::send(client.get(), &byte, 1, 0) == 1 && ::recv(accepted.get(), &byte, 1, 0) == 1,
          "one byte over the connection");
    return ntohs(address.sin_port);
}

bool hasProcessWithArgs(const Documents& documents, const std::vector<std::string>& args) {
    return findDocument(documents, [&](const Json& d) { return isProcessWithArgs(d, args); }) != nullptr;
}

class AgentPipelineTest : public ::testing::Test {
protected:
    void SetUp() override {
        QNOVA_REQUIRE_ROOT();
        const std::vector<int> ports = freeUdpPorts(3);
        m_install.write("config.json", fullConfig(ports[0], ports[1], ports[2]).dump(4));
        m_install.write("rules/test_marker.yml", markerRule(m_sigmaWord));
        // No arguments: the configuration beside the executable.
        m_agent = std::make_unique<AgentProcess>(m_install);
        ASSERT_NO_FATAL_FAILURE(waitUntilAgentSees(m_install.events("os")));
    }

    // Waits for the event log of `service` to satisfy `done`; says so when
    // it never does, with the agent's standard error if it has ended.
    Documents waitFor(const std::string& service, const DocumentsDone& done) {
        Documents documents = waitForEvents(m_install.events(service), done);
        if (!done(documents)) {
            ADD_FAILURE() << "not found in events/" << service
                          << (m_agent->running() ? std::string() : "; the agent ended:\n" + m_agent->standardError());
        }
        return documents;
    }

    AgentInstall m_install;
    const std::string m_sigmaWord = uniqueWord("qnova-sigma");
    std::unique_ptr<AgentProcess> m_agent;
};

TEST_F(AgentPipelineTest, EveryServiceLogsWhatTheHostDidUntilSigtermEndsTheAgent) {
    const pid_t self = ::getpid();

    {
        SCOPED_TRACE("a process creation with its arguments, its provenance chain and its path");
        const std::string word = uniqueWord("qnova-process");
        const std::vector<std::string> shellArgs{"/bin/sh", "-c", "/bin/echo " + word + "; true"};
        const std::vector<std::string> echoArgs{"/bin/echo", word};
        const pid_t shell = runCommand(shellArgs);

        const Documents audit = waitFor("os", [&](const Documents& documents) {
            return hasProcessWithArgs(documents, shellArgs) && hasProcessWithArgs(documents, echoArgs);
        });
        const Json* shellEvent = findDocument(audit, [&](const Json& d) { return isProcessWithArgs(d, shellArgs); });
        const Json* echoEvent = findDocument(audit, [&](const Json& d) { return isProcessWithArgs(d, echoArgs); });
        ASSERT_NE(shellEvent, nullptr);
        ASSERT_NE(echoEvent, nullptr);
        EXPECT_EQ(field(*shellEvent, "/process/pid"), shell);
        EXPECT_EQ(field(*shellEvent, "/process/parent/pid"), self);
        EXPECT_EQ(field(*echoEvent, "/process/parent/pid"), shell);
        EXPECT_EQ(field(*echoEvent, "/process/executable"), "/bin/echo");
        EXPECT_EQ(field(*echoEvent, "/process/args_count"), 2);
        expectStamped(*echoEvent);

        // The shell's creation was seen, this process's was not: the chain
        // holds this process, then the shell, each as its child reported it.
        const Json chain = Json::array({
            {{"executable", field(*shellEvent, "/process/parent/executable")}, {"pid", self}},
            {{"executable", field(*echoEvent, "/process/parent/executable")}, {"pid", shell}},
        });
        const Json path = Json::array({
            {{"executable", field(chain, "/0/executable")}, {"type", "Process"}},
            {{"executable", field(chain, "/1/executable")}, {"type", "Process"}},
            {{"executable", "/bin/echo"}, {"type", "Process"}},
        });
        const auto isProvenance = [&](const Json& d) {
            return field(d, "/analysis") == "Provenance_Data" && isProcessWithArgs(d, echoArgs);
        };
        const Documents provenance = waitFor("provenance", [&](const Documents& documents) {
            return findDocument(documents, isProvenance) != nullptr;
        });
        const Json* event = findDocument(provenance, isProvenance);
        ASSERT_NE(event, nullptr);
        EXPECT_EQ(field(*event, "/parent_processes"), chain);
        expectStamped(*event);
        // The path event follows its provenance event.
        ASSERT_LT(event + 1, provenance.data() + provenance.size());
        const Json& graph = *(event + 1);
        EXPECT_EQ(field(graph, "/message"), "Graph");
        EXPECT_EQ(field(graph, "/analysis"), "");
        EXPECT_EQ(field(graph, "/path"), path);
    }

    {
        SCOPED_TRACE("a network connection with its Community ID");
        const int port = connectOverLoopback();
        const auto isConnection = [&](const Json& d) {
            return field(d, "/message") == "Network_Connection" && field(d, "/destination/port") == port &&
                   field(d, "/network/transport") == "tcp";
        };
        const Documents audit = waitFor("os", [&](const Documents& documents) {
            return findDocument(documents, isConnection) != nullptr;
        });
        const Json* event = findDocument(audit, isConnection);
        ASSERT_NE(event, nullptr);
        EXPECT_THAT(field(*event, "/network/community_id").get<std::string>(),
                    testing::MatchesRegex("1:[A-Za-z0-9+/]{27}="));
    }

    {
        SCOPED_TRACE("an aggregate after a repeated command");
        const std::vector<std::string> args{"/bin/echo", uniqueWord("qnova-repeated")};
        // One quick burst falls into at most two windows, so one window holds
        // at least five runs, three of them past the threshold.
        constexpr int RUNS = 10;
        for (int i = 0; i < RUNS; ++i) {
            runCommand(args);
        }
        // Events let through count one each, an aggregate the runs it holds
        // back: once every window has ended, the counts add up to the runs.
        const auto counts = [&](const Documents& documents) {
            std::vector<unsigned> counts;
            for (const Json& d : documents) {
                if (isProcessWithArgs(d, args)) {
                    counts.push_back(field(d, "/count").get<unsigned>());
                }
            }
            return counts;
        };
        const auto total = [](const std::vector<unsigned>& c) { return std::accumulate(c.begin(), c.end(), 0u); };
        const Documents aggregation = waitFor(
            "aggregation", [&](const Documents& documents) { return total(counts(documents)) >= RUNS; });
        const std::vector<unsigned> seen = counts(aggregation);
        EXPECT_EQ(total(seen), static_cast<unsigned>(RUNS));
        EXPECT_THAT(seen, testing::Contains(testing::Ge(3u)));
    }

    {
        SCOPED_TRACE("a Sigma alert from the test's rule");
        const std::vector<std::string> args{"/bin/echo", m_sigmaWord};
        runCommand(args);
        const auto isAlert = [&](const Json& d) {
            return field(d, "/analysis") == "Alerts" && field(d, "/rule/id") == RULE_ID && isProcessWithArgs(d, args);
        };
        const Documents alerts = waitFor("alerts", [&](const Documents& documents) {
            return findDocument(documents, isAlert) != nullptr;
        });
        const Json* alert = findDocument(alerts, isAlert);
        ASSERT_NE(alert, nullptr);
        EXPECT_EQ(field(*alert, "/rule/name"), RULE_TITLE);
        expectStamped(*alert);
    }

    {
        SCOPED_TRACE("status and software events");
        const auto hasMessage = [](const Documents& documents, const std::string& message) {
            return findDocument(documents, [&](const Json& d) { return field(d, "/message") == message; });
        };
        const Documents status = waitFor("status", [&](const Documents& documents) {
            return hasMessage(documents, "cpu_status") && hasMessage(documents, "memory_status");
        });
        ASSERT_NE(hasMessage(status, "cpu_status"), nullptr);
        ASSERT_NE(hasMessage(status, "memory_status"), nullptr);
        expectStamped(*hasMessage(status, "memory_status"));
        const Documents software = waitFor("software", [&](const Documents& documents) {
            return hasMessage(documents, "Software_Installed") != nullptr;
        });
        const Json* package = hasMessage(software, "Software_Installed");
        ASSERT_NE(package, nullptr);
        EXPECT_NE(field(*package, "/package/name"), "");
        expectStamped(*package);
    }

    {
        SCOPED_TRACE("SIGTERM");
        ASSERT_TRUE(m_agent->running()) << m_agent->standardError();
        const std::optional<int> status = m_agent->terminate();
        ASSERT_TRUE(status) << "still running after SIGTERM";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 15) << describeWaitStatus(*status);
        EXPECT_EQ(processesRunning(m_install.executable()), std::vector<pid_t>{});
    }
}

}  // namespace
