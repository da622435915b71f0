#pragma once
// The real agent program, run by a test: a copy of the built executable in a
// temporary folder (the folder is its working directory, so its rules and
// event logs are the test's own), started as a child process in a private
// mount namespace with tracefs and a fresh BPF file system of its own, so its
// pinned ring buffer and single-instance lock never meet another agent's.
// Used from the test's main thread only.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/TempDir.h"

namespace qnova_test {

// Generous: the sanitizer build on a busy machine loads and attaches slowly.
constexpr std::chrono::seconds AGENT_DEADLINE{120};

class AgentInstall {
public:
    AgentInstall();  // copies the built agent and creates an empty rules folder
    AgentInstall(const AgentInstall&) = delete;
    AgentInstall& operator=(const AgentInstall&) = delete;

    const std::filesystem::path& path() const { return m_dir.path(); }
    std::string executable() const { return m_dir.file("qnova-agent"); }
    std::string file(const std::string& name) const { return m_dir.file(name); }
    // Writes `content` to `name` in the folder (mode 0644) and returns its path.
    std::string write(const std::string& name, const std::string& content) const;
    // The event log folder of one service: events/<service>.
    std::string events(const std::string& service) const { return m_dir.file("events/" + service); }

private:
    TempDir m_dir;
};

struct AgentOptions {
    std::vector<std::string> arguments;
    // Without it, an empty tmpfs covers the pin directory instead.
    bool bpfFileSystem = true;
    // When set, the child joins this cgroup (its cgroup.procs file) before
    // the agent starts.
    std::string cgroupProcs;
    // Another path of the installed agent (a link to it); empty: the copy.
    std::string executable;
    // When set, the agent runs in a network namespace of its own with its
    // loopback up and ip_unprivileged_port_start at this value, as in a
    // container whose runtime lets any user bind any port.
    std::optional<int> unprivilegedPortStart = std::nullopt;
};

class AgentProcess {
public:
    AgentProcess(const AgentInstall& install, AgentOptions options = {});
    // Kills and reaps the agent if it still runs.
    ~AgentProcess();
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    pid_t pid() const { return m_pid; }
    // True while the agent has not ended.
    bool running();
    // The wait status once the agent has ended, nothing when it still runs
    // at the deadline.
    std::optional<int> waitEnd(std::chrono::seconds deadline = AGENT_DEADLINE);
    // SIGTERM, then waitEnd.
    std::optional<int> terminate();

    std::string standardOutput() const;
    std::string standardError() const;

private:
    std::string m_outputPath;
    std::string m_errorPath;
    pid_t m_pid = -1;
    std::optional<int> m_status;
};

// "exit status N" or "signal N" for a wait status, for messages.
std::string describeWaitStatus(int status);

// Pids of the processes whose executable is `executable`.
std::vector<pid_t> processesRunning(const std::string& executable);

}  // namespace qnova_test
