#pragma once
// Configuration documents for the agent under test: every service writes an
// event log under events/<service> of the agent's folder, and the services
// talk over the loopback UDP ports the test picked.

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/app/agent/AgentProcess.h"

namespace qnova_test {

using Json = nlohmann::json;

// Stamped into every event the agent logs or sends to Kafka.
const std::string DEVICE_NAME = "agent-test-host";
const std::string AGENT_ID = "agent-test-id";

// A Sigma rule that fires when /bin/echo runs with `word` on its command line.
const std::string RULE_ID = "0b3c6f1e-2d4a-4e8b-9c7d-5a1f2e3b4c6d";
const std::string RULE_TITLE = "Test Marker Echoed";
std::string markerRule(const std::string& word);

Json socketTransport(int port);
// A "logging" exporter into events/<service>, large enough never to rotate
// during a test.
Json loggingExporter(const std::string& service);
Json kafkaExporter(const std::string& servers, const std::string& topic, const std::string& user = "",
                   const std::string& password = "");

// The three required sections: the audit service feeds provenance on
// `provenancePort` and aggregation on `aggregationPort`; each logs its events.
Json requiredConfig(int provenancePort, int aggregationPort);

// Calls `visit` on every listener or exporter object of `type` in `node`,
// multiplex members included.
void forEachTransport(Json& node, const std::string& type, const std::function<void(Json&)>& visit);

// The shipped configuration (app/config.json) with its wiring unchanged: its
// loopback ports replaced by free ones, the test's metadata, event logs large
// enough never to rotate during a test, and short periods, so each kind of
// event shows within a test.
Json shippedConfig();

// The network rule among the shipped rules (app/rules/): a bash, ksh or zsh
// that opens a connection itself.
const std::string SHELL_CONNECTION_RULE_ID = "f6711311-9419-455d-bea8-e6f6aef193d4";
// Copies the shipped rules into the installed agent's rules folder.
void installShippedRules(const AgentInstall& install);

}  // namespace qnova_test
