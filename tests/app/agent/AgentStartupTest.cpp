/*
 * Starts the installed agent as root under configurations, arguments, file modes and system limits
 * that must each stop its start-up, and checks how it ends. Every case goes through
 * expectFailedStart, which waits for the process, requires a plain exit with status 1 and no
 * process of the executable left behind. The test then searches standard error for each expected
 * message and for any text that must not appear. Each case gets its own AgentInstall, so modes,
 * owners, links and files made for one case do not reach the next. PidsLimit builds a temporary
 * cgroup that starves the agent of tasks, and it undoes what it changed when it goes out of scope.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/app/agent/AgentConfig.h"
#include "tests/app/agent/AgentEvents.h"
#include "tests/app/agent/AgentProcess.h"
#include "tests/support/TestEnvironment.h"

namespace {

using namespace qnova_test;

// Placed in configurations and in a malformed document only so the cases can check that no message
// repeats it.
const std::string PASSWORD = "kafka-pw-4c1d";
const std::string USAGE = "Usage: qnova-agent [-c|--config <configuration file>]";
// Expected when a config.json that holds a Kafka password is readable by group or others, and
// absent once its mode is 0600.
const std::string WARNING =
    "Warning: the configuration file holds a Kafka password and is readable by group or others: ./config.json";

// The agent ended by itself with status 1: no abort, no core dump, and no
// process of it left.
void expectFailedStart(AgentProcess& agent, const AgentInstall& install) {
    // An empty optional means the agent has not ended within the wait, and the case stops here,
    // since there is no status to examine.
    const std::optional<int> status = agent.waitEnd();
    ASSERT_TRUE(status) << "still running";
    // A signal or an abort fails WIFEXITED; the decoded wait status and the agent's standard error
    // show which happened.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1)
        << describeWaitStatus(*status) << "\n" << agent.standardError();
    // Catches children of the agent that outlive its main process.
    EXPECT_EQ(processesRunning(install.executable()), std::vector<pid_t>{});
}

TEST(AgentStartupTest, EachStartupFailureEndsTheAgentWithItsMessageAndStatusOne) {
    QNOVA_REQUIRE_ROOT();
    // Two free UDP ports for the sections' socket transports. Every variant below copies valid and
    // changes one thing, so each case fails for a single reason.
    const std::vector<int> ports = freeUdpPorts(2);
    const Json valid = requiredConfig(ports[0], ports[1]);
    Json withoutAggregation = valid;
    withoutAggregation.erase("aggregation");
    Json withoutListener = valid;
    // Only provenance's listener is removed; the reader accepts this, and the factory refuses the
    // section later.
    withoutListener["provenance"].erase("listener");
    Json withSigma = valid;
    withSigma["sigma"] = {{"listener", socketTransport(ports[1])}, {"exporter", loggingExporter("alerts")}};
    // Built on withoutListener so that start-up still ends, with the listener message, after the
    // password warning has had its chance to print.
    Json withPassword = withoutListener;
    withPassword["provenance"]["exporter"] = kafkaExporter("127.0.0.1:9", "events", "agent", PASSWORD);
    Json zeroLimit = valid;
    zeroLimit["provenance"]["exporter"]["args"]["maxSizeKB"] = 0;
    Json periodText = valid;
    periodText["aggregation"]["additional_config"]["timer_time_seconds"] = "60";
    // A comma is missing between the id and ip members, so parsing fails partway through. The
    // password inside lets the cases check that the parse error quotes no text of the document.
    const std::string badDocument = "{\"metadata\": {\"id\": \"" + PASSWORD + "\" \"ip\": \"127.0.0.1\"}}";

    // Every text in said must appear in standard error and none in notSaid. prepare runs after
    // config.json is written, and bpfFileSystem false starts the agent without the BPF file system
    // at its pin directory.
    struct Case {
        const char* name;
        std::string config;  // written as config.json unless empty
        std::vector<std::string> arguments;
        std::function<void(const AgentInstall&)> prepare;
        std::vector<std::string> said;
        std::vector<std::string> notSaid;
        bool bpfFileSystem = true;
    };
    // Returns a prepare step that captures name and mode by value, since the step runs later
    // inside the loop.
    const auto chmodFile = [](const std::string& name, mode_t mode) {
        return [=](const AgentInstall& install) { ASSERT_EQ(::chmod(install.file(name).c_str(), mode), 0); };
    };
    // In "-c -c x.json" the word after -c is taken as the path even though it starts with a dash.
    // In "-c config.json --config broken.json" no config.json exists, so the parse error proves
    // that the last pair was used. A trailing -c or --config with no path gives only the usage
    // line.
    const Case cases[] = {
        {"no configuration file beside the executable", "", {}, {},
         {"Could not open config file: ./config.json"}, {}},
        {"a named file that does not exist", valid.dump(), {"-c", "absent.json"}, {},
         {"Could not open config file: absent.json"}, {}},
        {"an option's argument is its path even when it looks like an option", valid.dump(), {"-c", "-c", "x.json"},
         {}, {"Could not open config file: -c"}, {}},
        {"a relative path names a file beside the executable, and the last pair wins", "",
         {"-c", "config.json", "--config", "broken.json"},
         [&](const AgentInstall& install) { install.write("broken.json", badDocument); },
         {"Could not parse config file: parse error 101 at byte "}, {PASSWORD}},
        {"a malformed document is described without its text", badDocument, {}, {},
         {"Could not parse config file: parse error 101 at byte "}, {PASSWORD}},
        {"a required section is missing", withoutAggregation.dump(), {}, {},
         {"Missing configuration section: aggregation"}, {}},
        {"a section the factory refuses", withoutListener.dump(), {}, {},
         {"Section \"provenance\" has no listener"}, {}},
        {"a log size limit of 0", zeroLimit.dump(), {}, {},
         {"Section \"provenance\": key 'maxSizeKB': must be a positive number of kilobytes, not 0\n"}, {}},
        {"a period given as a text", periodText.dump(), {}, {},
         {"Section \"aggregation\": key 'timer_time_seconds': type must be number, but is string\n"}, {}},
        {"a configuration other users can write", valid.dump(), {}, chmodFile("config.json", 0666),
         {"Refusing configuration file writable by users other than root: ./config.json"}, {}},
        {"a configuration another user owns", valid.dump(), {},
         [](const AgentInstall& install) { ASSERT_EQ(::chown(install.file("config.json").c_str(), 65534, 0), 0); },
         {"Refusing configuration file writable by users other than root: ./config.json"}, {}},
        {"a rules folder other users can write", withSigma.dump(), {}, chmodFile("rules", 0777),
         {"Refusing rules folder writable by users other than root: ./rules"}, {}},
        {"a rule file other users can write", withSigma.dump(), {},
         [](const AgentInstall& install) {
             // An extra rule under rules, made writable by all, so that the check on each rule
             // file is reached while the folder keeps its own mode.
             install.write("rules/extra.yml", "title: extra\n");
             ASSERT_EQ(::chmod(install.file("rules/extra.yml").c_str(), 0666), 0);
         },
         {"Refusing rule file writable by users other than root: ./rules/extra.yml"}, {}},
        {"a readable configuration that holds a Kafka password", withPassword.dump(), {}, {},
         {WARNING, "Section \"provenance\" has no listener"}, {PASSWORD}},
        {"a private configuration that holds a Kafka password", withPassword.dump(), {},
         chmodFile("config.json", 0600), {"Section \"provenance\" has no listener"}, {WARNING, PASSWORD}},
        {"a trailing short option", valid.dump(), {"-c"}, {}, {USAGE}, {}},
        {"a trailing long option after a pair", valid.dump(), {"-c", "config.json", "--config"}, {}, {USAGE}, {}},
        {"the kernel programs cannot be pinned", valid.dump(), {}, {},
         {"the BPF file system is not mounted at the pin directory /sys/fs/bpf\n"}, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh install per case, so a chmod or chown from one case cannot affect the next.
        AgentInstall install;
        // An empty config leaves no config.json at all, as the first and fourth cases need.
        if (!c.config.empty()) {
            install.write("config.json", c.config);
        }
        if (c.prepare) {
            c.prepare(install);
        }
        // The two trailing options stay empty here; the other tests use them for a cgroup and for
        // a link path.
        AgentProcess agent(install, {c.arguments, c.bpfFileSystem, "", ""});
        // An assertion failing inside expectFailedStart ends only that helper, so the message
        // checks below still run.
        expectFailedStart(agent, install);
        const std::string error = agent.standardError();
        for (const std::string& text : c.said) {
            EXPECT_NE(error.find(text), std::string::npos) << "missing \"" << text << "\" in:\n" << error;
        }
        for (const std::string& text : c.notSaid) {
            EXPECT_EQ(error.find(text), std::string::npos) << "unwanted \"" << text << "\" in:\n" << error;
        }
        // Failures are reported on standard error only; any standard output fails the case.
        EXPECT_EQ(agent.standardOutput(), "");
    }
}

// Directories of `component` characters under `base` and a link to the agent
// at their end, so that the link's path has exactly `length` characters.
std::string agentLinkOfLength(const AgentInstall& install, std::size_t length) {
    // Precondition: length must exceed the install path's length by at least 12, room for a slash
    // and "qnova-agent". For a 30-character base and a length of 1023, four directories bring the
    // path to 834 characters, leaving 189, so the name is 188 characters: "qnova-agent" followed
    // by 177 x.
    std::string path = install.path().string();
    // Directories are added while more than 256 characters remain, so the final name never exceeds
    // 255 characters.
    while (length - path.size() > 256) {
        path += "/" + std::string(200, 'd');
        std::filesystem::create_directory(path);
    }
    // One character goes to the slash before the name.
    const std::size_t nameLength = length - path.size() - 1;
    path += "/" + std::string("qnova-agent").append(nameLength - 11, 'x');
    // A hard link rather than a symbolic one, so the path used to run the agent is itself the
    // executable and is not resolved to the install's path. Hard links need one file system, which
    // the new directories under the install share.
    std::filesystem::create_hard_link(install.executable(), path);
    return path;
}

TEST(AgentStartupTest, AnExecutablePathThatFillsTheLinkBufferIsASetupFailure) {
    QNOVA_REQUIRE_ROOT();
    struct Case {
        std::size_t length;
        std::string said;
    };
    // A path that fits leaves the agent looking for its configuration in
    // the directory it found.
    const Case cases[] = {
        {1023, "Could not open config file: ./config.json"},
        {1024, "Failed: qNova setup stage failed"},
        {1500, "Failed: qNova setup stage failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("path of " + std::to_string(c.length) + " characters");
        AgentInstall install;
        const std::string link = agentLinkOfLength(install, c.length);
        ASSERT_EQ(link.size(), c.length);
        // The fourth option is the long link path the agent is started by.
        AgentProcess agent(install, {{}, true, "", link});
        expectFailedStart(agent, install);
        EXPECT_NE(agent.standardError().find(c.said), std::string::npos) << agent.standardError();
    }
}

// A cgroup that allows `tasks` tasks, removed when the test ends. Under a
// version 1 hierarchy of the pids controller it is a child of its root. Under
// the unified hierarchy the controller must be enabled in the root's
// cgroup.subtree_control for a child to have it, and on a freshly mounted one
// (a VM's, a container's) nothing is enabled yet: root may enable it, and the
// root cgroup, unlike any other, may do so while it holds processes.
class PidsLimit {
public:
    // A version 1 hierarchy with pids wins whenever one exists. Otherwise the first unified mount
    // whose cgroup.controllers lists pids is used.
    explicit PidsLimit(int tasks) {
        std::ifstream mounts("/proc/mounts");
        std::string line, v2;
        // The loop stops at the first version 1 match, and a unified mount found earlier is then
        // ignored.
        while (std::getline(mounts, line) && m_hierarchy.empty()) {
            std::istringstream fields(line);
            std::string device, mountPoint, type, options;
            fields >> device >> mountPoint >> type >> options;
            // The surrounding commas make the match whole-word: "rw,pids" becomes ",rw,pids," and
            // matches, while an option that only starts with pids does not.
            if (type == "cgroup" && ("," + options + ",").find(",pids,") != std::string::npos) {
                m_hierarchy = mountPoint;
            } else if (type == "cgroup2" && v2.empty() && hasWord(mountPoint + "/cgroup.controllers", "pids")) {
                v2 = mountPoint;
            }
        }
        if (m_hierarchy.empty() && !v2.empty()) {
            if (!hasWord(v2 + "/cgroup.subtree_control", "pids")) {
                // Written through a temporary stream; success is judged by reading the file back,
                // not by the stream's state.
                std::ofstream(v2 + "/cgroup.subtree_control") << "+pids";
                m_enabled = hasWord(v2 + "/cgroup.subtree_control", "pids");
                if (!m_enabled) {
                    m_problem = "cannot enable the pids controller in " + v2 + "/cgroup.subtree_control";
                    return;
                }
            }
            m_hierarchy = v2;
        }
        if (m_hierarchy.empty()) {
            m_problem = "the kernel offers no pids cgroup controller";
            return;
        }
        // The test process id keeps the cgroups of concurrent test runs apart.
        m_path = m_hierarchy + "/qnova-agent-test-" + std::to_string(::getpid());
        std::error_code error;
        // A failure here, such as an existing directory, is ignored; the read-back of pids.max
        // decides whether the cgroup is usable.
        std::filesystem::create_directory(m_path, error);
        std::ofstream(m_path + "/pids.max") << tasks;
        std::string limit;
        std::ifstream(m_path + "/pids.max") >> limit;
        // m_path stays set even on this failure, so the destructor still removes the directory.
        if (limit != std::to_string(tasks)) {
            m_problem = "cannot limit the tasks of the cgroup " + m_path;
        }
    }
    // The child cgroup goes first, because the controller cannot be turned off in the root while a
    // child still uses it.
    ~PidsLimit() {
        if (!m_path.empty()) {
            ::rmdir(m_path.c_str());
        }
        if (m_enabled) {
            // As it was found; refused while another cgroup still uses it.
            std::ofstream(m_hierarchy + "/cgroup.subtree_control") << "-pids";
        }
    }
    // Why the limit could not be set up; empty when it is in place.
    const std::string& problem() const { return m_problem; }
    // Writing a process id to this file moves that process into the cgroup. It is only meaningful
    // when problem() is empty.
    std::string procs() const { return m_path + "/cgroup.procs"; }

private:
    // Compares whitespace-separated words, and returns false when the file cannot be opened.
    static bool hasWord(const std::string& file, const std::string& word) {
        std::ifstream in(file);
        for (std::string found; in >> found;) {
            if (found == word) {
                return true;
            }
        }
        return false;
    }

    // Mount point of the chosen hierarchy; when m_enabled is set, the destructor turns pids off
    // again here.
    std::string m_hierarchy;
    std::string m_path;
    std::string m_problem;
    bool m_enabled = false;  // the controller was enabled here, for this test
};

TEST(AgentStartupTest, AServiceThreadThatCannotStartEndsTheAgent) {
    QNOVA_REQUIRE_ROOT();
    const std::vector<int> ports = freeUdpPorts(2);
    AgentInstall install;
    install.write("config.json", requiredConfig(ports[0], ports[1]).dump());
    // The start-up thread and the stop-signal thread: every service is
    // built, and the audit thread is the first that cannot start.
    const PidsLimit limit(2);
    // Under CI a missing limit fails the test instead of skipping it, so the case cannot drop out
    // unnoticed.
    if (!limit.problem().empty()) {
        // Root can set the limit up on any kernel CI runs on.
        if (inCi()) {
            FAIL() << limit.problem();
        }
        GTEST_SKIP() << limit.problem();
    }
    // The third option is this cgroup's cgroup.procs file, which places the agent under the
    // two-task limit.
    AgentProcess agent(install, {{}, true, limit.procs(), ""});
    expectFailedStart(agent, install);
    EXPECT_NE(agent.standardError().find("Failed to start a service thread: "), std::string::npos)
        << agent.standardError();
}

}  // namespace
