#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qnova/lib/utils/UniqueFd.h"
#include "tests/app/agent/AgentConfig.h"
#include "tests/app/agent/AgentEvents.h"
#include "tests/app/agent/AgentProcess.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestEnvironment.h"

namespace {

using namespace qnova_test;
using qnova_lib::UniqueFd;

// A loopback TCP socket that listens on a free port, which goes to `port`.
UniqueFd listenOnLoopback(int& port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    UniqueFd server(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!server || ::bind(server.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(server.get(), 1) != 0 ||
        ::getsockname(server.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("listening socket");
    }
    port = ntohs(address.sin_port);
    return server;
}

// A TCP connection over 127.0.0.1 that carried one byte; returns the
// server's port.
int connectOverLoopback() {
    const auto check = [](bool ok, const char* what) {
        if (!ok) {
            throw std::runtime_error(what);
        }
    };
    int port = 0;
    const UniqueFd server = listenOnLoopback(port);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    check(client && ::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "connect");
    const UniqueFd accepted(::accept4(server.get(), nullptr, nullptr, SOCK_CLOEXEC));
    char byte = 'x';
    check(accepted && ::send(client.get(), &byte, 1, 0) == 1 && ::recv(accepted.get(), &byte, 1, 0) == 1,
          "one byte over the connection");
    return port;
}

bool hasProcessWithArgs(const Documents& documents, const std::vector<std::string>& args) {
    return findDocument(documents, [&](const Json& d) { return isProcessWithArgs(d, args); }) != nullptr;
}

// Starts every run before waiting for any, so the burst is as short as the
// host allows.
void runTogether(const std::vector<std::string>& argv, int runs) {
    std::vector<pid_t> children;
    for (int i = 0; i < runs; ++i) {
        children.push_back(qnova_test::spawnQuiet(argv));
    }
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describeWaitStatus(status);
    }
}

class AgentPipelineTest : public ::testing::Test {
protected:
    void SetUp() override {
        QNOVA_REQUIRE_ROOT();
        Json config = shippedConfig();
        // Long enough that a burst of runs falls into at most two windows even
        // where each run takes a third of a second, as under an emulated CPU.
        config["aggregation"]["additional_config"]["timer_time_seconds"] = AGGREGATION_WINDOW_SECONDS;
        m_install.write("config.json", config.dump(4));
        installShippedRules(m_install);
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

    static constexpr int AGGREGATION_WINDOW_SECONDS = 5;
    AgentInstall m_install;
    const std::string m_sigmaWord = uniqueWord("qnova-sigma");
    std::unique_ptr<AgentProcess> m_agent;
};

// Events let through count one each, an aggregate the events it holds back:
// once every window has ended, the counts of one key add up to the events.
std::vector<unsigned> counts(const Documents& documents, const std::function<bool(const Json&)>& sameKey) {
    std::vector<unsigned> counts;
    for (const Json& d : documents) {
        if (sameKey(d)) {
            counts.push_back(field(d, "/count").get<unsigned>());
        }
    }
    return counts;
}

unsigned total(const std::vector<unsigned>& counts) { return std::accumulate(counts.begin(), counts.end(), 0u); }

TEST_F(AgentPipelineTest, EveryServiceLogsWhatTheHostDidUntilSigtermEndsTheAgent) {
    const pid_t self = ::getpid();

    {
        SCOPED_TRACE("each service thread carries its service's name");
        const std::multiset<std::string> services{"qnova-agg",   "qnova-audit",    "qnova-prov",
                                                  "qnova-sigma", "qnova-software", "qnova-status"};
        std::multiset<std::string> named;
        // A thread names itself as it starts, so the last may lag the first
        // events a little.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            named.clear();
            const std::string tasks = "/proc/" + std::to_string(m_agent->pid()) + "/task";
            for (const auto& task : std::filesystem::directory_iterator(tasks)) {
                std::ifstream comm(task.path() / "comm");
                std::string name;
                if (std::getline(comm, name) && name.rfind("qnova-", 0) == 0 && name != "qnova-agent") {
                    named.insert(name);
                }
            }
            if (named == services || std::chrono::steady_clock::now() >= deadline) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_EQ(named, services);
    }

    {
        SCOPED_TRACE("a process creation with its arguments, its provenance chain and its path");
        const std::string word = uniqueWord("qnova-process");
        const std::vector<std::string> shellArgs{"/bin/sh", "-c", "/bin/echo " + word + "; true"};
        const std::vector<std::string> echoArgs{"/bin/echo", word};
        const pid_t shell = runCommand(shellArgs);
        // The path of the file that runs, links resolved.
        const std::string echo = std::filesystem::canonical("/bin/echo");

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
        EXPECT_EQ(field(*echoEvent, "/process/executable"), echo);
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
            {{"executable", echo}, {"type", "Process"}},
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
        // One burst falls into at most two windows, so one window holds at
        // least five runs, three of them past the threshold.
        constexpr int RUNS = 10;
        runTogether(args, RUNS);
        const auto sameKey = [&](const Json& d) { return isProcessWithArgs(d, args); };
        const Documents aggregation = waitFor(
            "aggregation", [&](const Documents& documents) { return total(counts(documents, sameKey)) >= RUNS; });
        const std::vector<unsigned> seen = counts(aggregation, sameKey);
        EXPECT_EQ(total(seen), static_cast<unsigned>(RUNS));
        EXPECT_THAT(seen, testing::Contains(testing::Ge(3u)));
    }

    {
        SCOPED_TRACE("an aggregate of repeated path events");
        // A program under a name of its own gives a path no other process
        // on the host has: its parent, then the copy.
        const std::string program = m_install.file(uniqueWord("qnova-path"));
        std::filesystem::copy_file("/bin/true", program);
        ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
        constexpr int RUNS = 10;
        runTogether({program}, RUNS);
        const auto sameKey = [&](const Json& d) {
            const Json path = field(d, "/path");
            return field(d, "/message") == "Graph" && path.is_array() && !path.empty() &&
                   field(path.back(), "/executable") == program;
        };
        const Documents aggregation = waitFor(
            "aggregation", [&](const Documents& documents) { return total(counts(documents, sameKey)) >= RUNS; });
        const std::vector<unsigned> seen = counts(aggregation, sameKey);
        EXPECT_EQ(total(seen), static_cast<unsigned>(RUNS));
        // The path aggregator lets the first of a window through.
        EXPECT_THAT(seen, testing::Contains(testing::Ge(2u)));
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

    // The image is the program that runs: the shell, whether it was started
    // by name or as the interpreter of a script.
    for (const bool script : {false, true}) {
        SCOPED_TRACE(script ? "the shipped network rule's alert for a script whose interpreter connects"
                            : "the shipped network rule's alert for a shell's own outbound connection");
        int port = 0;
        const UniqueFd server = listenOnLoopback(port);
        // The shell connects only once its creation has reached provenance,
        // so the connection finds it as its owner whatever order the kernel's
        // records come in. The test holds the pipe open for writing and
        // reading, so neither side's open blocks.
        const std::string gate = m_install.file(script ? "script-gate" : "gate");
        ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
        const UniqueFd gateFd(::open(gate.c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_TRUE(gateFd);
        const std::string commands = "read -r _ < '" + gate + "'; exec 3<>/dev/tcp/127.0.0.1/" +
                                     std::to_string(port) + "; echo " + uniqueWord("qnova-shell") + " >&3";
        std::vector<std::string> args{"/bin/bash", "-c", commands};
        if (script) {
            const std::string path = m_install.write("net.sh", "#!/bin/bash\n" + commands + "\n");
            ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
            args = {path};
        }
        const pid_t shell = qnova_test::spawnQuiet(args);
        // The kernel hands a script's interpreter its name, then the script.
        if (script) {
            args.insert(args.begin(), "/bin/bash");
        }
        const auto isShell = [&](const Json& d) {
            return field(d, "/analysis") == "Provenance_Data" && isProcessWithArgs(d, args);
        };
        waitFor("provenance", [&](const Documents& documents) { return findDocument(documents, isShell) != nullptr; });
        ASSERT_EQ(::write(gateFd.get(), "\n", 1), 1);
        int status = 0;
        ASSERT_EQ(::waitpid(shell, &status, 0), shell);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describeWaitStatus(status);

        const auto isAlert = [&](const Json& d) {
            return field(d, "/analysis") == "Alerts" && field(d, "/message") == "Network_Connection" &&
                   field(d, "/rule/id") == SHELL_CONNECTION_RULE_ID && field(d, "/destination/port") == port;
        };
        const Documents alerts = waitFor("alerts", [&](const Documents& documents) {
            return findDocument(documents, isAlert) != nullptr;
        });
        const Json* alert = findDocument(alerts, isAlert);
        ASSERT_NE(alert, nullptr);
        EXPECT_EQ(field(*alert, "/process/pid"), shell);
        EXPECT_EQ(field(*alert, "/destination/ip"), "127.0.0.1");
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
