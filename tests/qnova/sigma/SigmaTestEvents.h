#pragma once
// Events and hand-written rules shared by the Sigma tests.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "dto/EventDto.h"
#include "qnova/sigma/Sigma.h"
#include "qnova/sigma/SigmaRuleset.h"
#include "tests/support/TempDir.h"

namespace qnova_sigma_test {

inline void fillHeader(dto::EventDto& event) {
    event.timestamp = "2024-05-01T10:11:12Z";
    event.count = 3;
    event.tag = "0.0.0";
    event.hostname = "host-a";
    event.osType = "Linux";
    event.osVersion = "6.1.0";
    event.ip = "10.0.0.7";
    event.qnovaId = "agent-7";
}

inline dto::EventDto processEvent(std::string executable, std::string parent = "/usr/bin/bash",
                                  std::vector<std::string> args = {}) {
    dto::EventDto event;
    fillHeader(event);
    event.message = dto::PROCESSCREATIONLABEL;
    ProcessCreationDto::ProcessCreation process;
    process.pid = 4242;
    process.parentPid = 4000;
    process.executable = std::move(executable);
    process.parentExecutable = std::move(parent);
    process.argsCount = static_cast<std::int32_t>(args.size());
    process.args = std::move(args);
    process.userName = "root";
    event.payload = std::move(process);
    return event;
}

// A network event; `chain` non-empty adds the provenance chain that the
// provenance service would have added (owning process last).
inline dto::EventDto networkEvent(std::int32_t destinationPort, std::int32_t sourcePort = 40000,
                                  std::vector<std::pair<std::uint32_t, std::string>> chain = {},
                                  bool withProvenance = true) {
    dto::EventDto event;
    fillHeader(event);
    event.message = dto::NETWORKCONNECTIONLABEL;
    NetworkConnectionDto::NetworkConnection network;
    network.sourceIp = "10.0.0.7";
    network.sourcePort = sourcePort;
    network.destinationIp = "93.184.216.34";
    network.destinationPort = destinationPort;
    network.transport = "tcp";
    network.communityId = "1:abc";
    network.altCommunityId = "1:def";
    network.pid = 4242;
    network.application = "curl";
    network.direction = "outbound";
    event.payload = std::move(network);
    if (withProvenance) {
        event.analysis = "Provenance_Data";
        event.analysisPayload = ProvenanceDto::Provenance{std::move(chain)};
    }
    return event;
}

// A rule of `category` whose "detection" is the given YAML block (indented by four spaces).
inline std::string ruleText(const std::string& category, const std::string& detection,
                            const std::string& extra = "title: Test rule\nid: rule-1\nauthor: Tester\nlevel: high\n") {
    return extra + "logsource:\n    product: linux\n    category: " + category + "\ndetection:\n" + detection;
}

// The rule loaded from a file of its own, as the agent loads it; the rule
// outlives its folder.
inline qnova_sigma::Sigma rule(const std::string& category, const std::string& detection) {
    qnova_test::TempDir dir;
    dir.write("rule.yml", ruleText(category, detection));
    return qnova_sigma::SigmaRuleset(dir.path().string()).getSigmaRules().at(0);
}

}  // namespace qnova_sigma_test
