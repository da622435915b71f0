#pragma once
// Test helpers around a running agent: read its event logs and wait on them
// with a deadline, start commands for it to see, and pick loopback ports for
// its services. Used from the test's main thread only.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/app/agent/AgentProcess.h"

namespace qnova_test {

using Json = nlohmann::json;
using Documents = std::vector<Json>;
using DocumentsDone = std::function<bool(const Documents&)>;

// Every complete line of every file of an event-log folder, rotated files
// first; a line still being written is left for the next read.
Documents readEventLog(const std::string& folder);

// Reads the folder until `done` holds or the deadline passes, calling
// `eachRound` (if any) before every read; returns what was read last.
Documents waitForEvents(const std::string& folder, const DocumentsDone& done,
                        const std::function<void()>& eachRound = {},
                        std::chrono::seconds deadline = AGENT_DEADLINE);

// The value at a JSON pointer ("/process/pid"); null when the document has
// none there.
Json field(const Json& document, const std::string& pointer);

// The first document that `match` accepts; null when none does.
const Json* findDocument(const Documents& documents, const std::function<bool(const Json&)>& match);

// A process-creation document (provenance and alert documents included) of
// a process started with exactly `args`.
bool isProcessWithArgs(const Json& document, const std::vector<std::string>& args);

// The agent's metadata stamp (of its "logging" and "kafka" exporters) is on
// the document.
void expectStamped(const Json& document);

// Starts `argv` (argv[0] is the path) with its output discarded; waits for it.
// Returns its pid.
pid_t runCommand(const std::vector<std::string>& argv);

// Runs a marker command until the agent's audit log shows it: the probes are
// attached and the log is written from then on.
void waitUntilAgentSees(const std::string& auditFolder);

// `count` UDP ports that are free on both loopback addresses at the time of
// the call.
std::vector<int> freeUdpPorts(int count);

// A process-unique text for command arguments that nothing else on the host
// runs with.
std::string uniqueWord(const std::string& prefix);

}  // namespace qnova_test
