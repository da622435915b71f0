/*
 * Builds EventDto values of the three aggregated kinds. baseEvent sets the fields every kind
 * shares, and processEvent, flowEvent and graphEvent each add one payload under its label.
 * processNode and trafficNode make labelled path elements, and graphOf turns a list of executables
 * into a Process-only path. Fixed field values mean two events built from the same arguments
 * compare equal, which lets tests compare a held aggregate with a fresh event. Timestamps default
 * to "t".
 */
#pragma once
// Events of the three aggregated kinds, as the collectors and the provenance
// service produce them, for the aggregation tests.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "dto/EventDto.h"

namespace agg_test {

// Fixed values keep events apart only where a test passes different arguments.
inline dto::EventDto baseEvent(const std::string& message, const std::string& timestamp) {
    dto::EventDto e;
    e.timestamp = timestamp;
    e.message = message;
    e.tag = "0.0.0";
    e.hostname = "host";
    e.osType = "linux";
    e.osVersion = "6.1";
    e.ip = "10.0.0.1";
    return e;
}

inline dto::EventDto processEvent(const std::string& exe, const std::string& parentExe,
                                  std::vector<std::string> args, const std::string& timestamp = "t") {
    dto::EventDto e = baseEvent(dto::PROCESSCREATIONLABEL, timestamp);
    ProcessCreationDto::ProcessCreation p;
    p.pid = 100;
    p.parentPid = 1;
    p.executable = exe;
    p.parentExecutable = parentExe;
    p.args = std::move(args);
    // Read from p.args after the move, since the args parameter no longer holds the strings. For
    // example, {"-l"} gives 1.
    p.argsCount = static_cast<std::int32_t>(p.args.size());
    p.userName = "root";
    e.payload = p;
    return e;
}

inline dto::EventDto flowEvent(const std::string& src, std::int32_t srcPort, const std::string& dst,
                               std::int32_t dstPort, const std::string& transport = "tcp",
                               const std::string& timestamp = "t") {
    dto::EventDto e = baseEvent(dto::NETWORKCONNECTIONLABEL, timestamp);
    NetworkConnectionDto::NetworkConnection n;
    n.sourceIp = src;
    n.sourcePort = srcPort;
    n.destinationIp = dst;
    n.destinationPort = dstPort;
    n.transport = transport;
    // Community ids, pid, application and direction are fixed, so flows differ only in addresses,
    // ports and transport.
    n.communityId = "1:id";
    n.altCommunityId = "1:alt";
    n.pid = 42;
    n.application = "curl";
    n.direction = "egress";
    e.payload = n;
    return e;
}

inline std::pair<std::string, GraphNodeDto::Node> processNode(const std::string& exe) {
    // The label matches the variant's type, because GraphNode writing chooses the access by label.
    return {GraphNodeDto::PROCESSNODELABEL, ProcessNodeDto::ProcessNode{exe}};
}

inline std::pair<std::string, GraphNodeDto::Node> trafficNode(std::int32_t srcPort, const std::string& community) {
    TrafficNodeDto::TrafficNode t;
    // The addresses and destination port are fixed, so traffic nodes differ only in source port
    // and community id.
    t.sourceIp = "10.0.0.1";
    t.sourcePort = srcPort;
    t.destinationIp = "10.0.0.2";
    t.destinationPort = 443;
    t.protocol = "tcp";
    t.communityId = community;
    t.direction = "egress";
    return {GraphNodeDto::TRAFFICNODELABEL, t};
}

inline dto::EventDto graphEvent(std::vector<std::pair<std::string, GraphNodeDto::Node>> path,
                                const std::string& timestamp = "t") {
    dto::EventDto e = baseEvent(dto::GRAPHLABEL, timestamp);
    e.payload = GraphNodeDto::GraphNode{std::move(path)};
    return e;
}

inline dto::EventDto graphOf(std::initializer_list<std::string> exes, const std::string& timestamp = "t") {
    std::vector<std::pair<std::string, GraphNodeDto::Node>> path;
    for (const std::string& exe : exes) {
        // Each executable becomes one Process node, in the order given.
        path.push_back(processNode(exe));
    }
    return graphEvent(std::move(path), timestamp);
}

}  // namespace agg_test
