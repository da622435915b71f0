#pragma once
// Configuration documents for the agent under test: every service writes an
// event log under events/<service> of the agent's folder, and the services
// talk over the loopback UDP ports the test picked.

#include <string>

#include <nlohmann/json.hpp>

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

// Every service: the required ones, Sigma on `sigmaPort`, and status and
// software with short periods, so each kind of event shows within a test.
Json fullConfig(int provenancePort, int aggregationPort, int sigmaPort);

}  // namespace qnova_test
