/*
 * Tests build their inputs with these helpers and read the service's output back with them. header
 * fills the fields common to every event, and created and connection add a payload under the
 * matching message label. chainOf and pathOf turn an output event's ancestry or graph path into
 * plain values that EXPECT_EQ can compare. On a payload of the wrong kind they record a gtest
 * failure and return an empty result, so the test fails without crashing.
 */
#pragma once
// Process-creation and network-connection events as the audit service emits
// them, and readers of the provenance service's output, for the provenance tests.

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "dto/EventDto.h"

namespace prov_test {

using Chain = std::vector<std::pair<std::uint32_t, std::string>>;

// Only the message varies, so a test can build an expected output event from the same call.
inline dto::EventDto header(const std::string& message) {
    dto::EventDto e;
    e.timestamp = "2024-06-11T10:00:00Z";
    e.message = message;
    e.tag = "0.0.0";
    e.hostname = "host";
    e.osType = "linux";
    e.osVersion = "6.1";
    e.ip = "10.0.0.1";
    return e;
}

inline dto::EventDto created(std::uint32_t pid, std::uint32_t parentPid, const std::string& exe,
                             const std::string& parentExe) {
    dto::EventDto e = header(dto::PROCESSCREATIONLABEL);
    ProcessCreationDto::ProcessCreation p;
    p.pid = pid;
    p.parentPid = parentPid;
    p.executable = exe;
    p.parentExecutable = parentExe;
    // The executable is also the first argument, and argsCount is set by hand to match the two
    // entries.
    p.args = {exe, "--flag"};
    p.argsCount = 2;
    p.userName = "root";
    e.payload = p;
    return e;
}

// The pid is signed, so tests can pass -1 for a connection with no owner.
inline dto::EventDto connection(std::int32_t pid, std::int32_t sourcePort = 40000) {
    dto::EventDto e = header(dto::NETWORKCONNECTIONLABEL);
    NetworkConnectionDto::NetworkConnection n;
    n.sourceIp = "10.0.0.1";
    n.sourcePort = sourcePort;
    n.destinationIp = "93.184.216.34";
    n.destinationPort = 443;
    n.transport = "tcp";
    n.communityId = "1:abc";
    n.altCommunityId = "1:def";
    n.pid = pid;
    n.application = "curl";
    n.direction = "egress";
    e.payload = n;
    return e;
}

inline Chain chainOf(const dto::EventDto& provenanceEvent) {
    EXPECT_EQ(provenanceEvent.analysis, "Provenance_Data");
    const auto* provenance = std::get_if<ProvenanceDto::Provenance>(&provenanceEvent.analysisPayload);
    if (provenance == nullptr) {
        ADD_FAILURE() << "no provenance payload";
        return {};
    }
    return provenance->parentProcesses;
}

// The path as labels and texts: "Process:<exe>" or "Traffic:<source port>".
inline std::vector<std::string> pathOf(const dto::EventDto& graphEvent) {
    EXPECT_EQ(graphEvent.message, dto::GRAPHLABEL);
    std::vector<std::string> path;
    const auto* graph = std::get_if<GraphNodeDto::GraphNode>(&graphEvent.payload);
    if (graph == nullptr) {
        ADD_FAILURE() << "no graph payload";
        return path;
    }
    // For example, a bash process node under the Process label yields "Process:/usr/bin/bash".
    for (const auto& [label, node] : graph->path) {
        if (const auto* p = std::get_if<ProcessNodeDto::ProcessNode>(&node)) {
            path.push_back(label + ":" + p->executable);
        } else if (const auto* t = std::get_if<TrafficNodeDto::TrafficNode>(&node)) {
            path.push_back(label + ":" + std::to_string(t->sourcePort));
        } else {
            path.push_back(label + ":?");
        }
    }
    return path;
}

}  // namespace prov_test
