#pragma once
// Which members an event document holds, for the codec's writer and reader:
// the labels select the payloads, each payload brings its top-level members,
// and every member has its place in the JSON library's key order (ascending
// bytes), the order the documents list them in. No payload shares a key with
// the base members or with the payload it travels with, so the merge of
// `to_json` never drops one.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "dto/EventDto.h"

namespace dto {

class EventLayout {
public:
    enum Member : unsigned {
        TIMESTAMP,
        ANALYSIS,
        COUNT,
        DESTINATION,
        ECS,
        HOST,
        LABELS,
        MESSAGE,
        NETWORK,
        PACKAGE,
        PARENT_PROCESSES,
        PATH,
        PROCESS,
        RISK,
        RULE,
        SOURCE,
        TAGS,
        THREAT,
        USER,
        MEMBER_COUNT
    };
    static constexpr std::array<std::string_view, MEMBER_COUNT> KEYS{
        "@timestamp", "analysis", "count",  "destination", "ecs",    "host",   "labels",
        "message",    "network",  "package", "parent_processes", "path", "process", "risk",
        "rule",       "source",   "tags",   "threat",      "user"};

    // The payload the message label selects, tried in the writer's order;
    // the status payloads go inside "host".
    enum class Kind { None, Process, Network, Software, Graph, Cpu, Memory, Wifi };
    enum class AnalysisKind { None, Provenance, Alert };

    static Kind kindOf(const std::string& message) {
        if (message == PROCESSCREATIONLABEL) return Kind::Process;
        if (message == NETWORKCONNECTIONLABEL) return Kind::Network;
        if (message == SOFTWAREINSTALLEDLABEL) return Kind::Software;
        if (message == GRAPHLABEL) return Kind::Graph;
        if (message == CPUSTATUSLABEL) return Kind::Cpu;
        if (message == MEMORYSTATUSLABEL) return Kind::Memory;
        if (message == WIFISTATUSLABEL) return Kind::Wifi;
        return Kind::None;
    }

    static AnalysisKind analysisKindOf(const std::string& analysis) {
        if (analysis == "Provenance_Data") return AnalysisKind::Provenance;
        if (analysis == "Alerts") return AnalysisKind::Alert;
        return AnalysisKind::None;
    }

    static constexpr std::uint32_t bit(unsigned member) { return std::uint32_t{1} << member; }

    // The top-level members of a document with these labels, a bit each.
    static std::uint32_t members(Kind kind, AnalysisKind analysisKind) {
        std::uint32_t set = bit(TIMESTAMP) | bit(ANALYSIS) | bit(COUNT) | bit(ECS) | bit(HOST) | bit(LABELS) |
                            bit(MESSAGE) | bit(TAGS);
        switch (kind) {
        case Kind::Process: set |= bit(PROCESS) | bit(USER); break;
        case Kind::Network: set |= bit(DESTINATION) | bit(NETWORK) | bit(PROCESS) | bit(SOURCE); break;
        case Kind::Software: set |= bit(PACKAGE); break;
        case Kind::Graph: set |= bit(PATH); break;
        default: break;
        }
        switch (analysisKind) {
        case AnalysisKind::Provenance: set |= bit(PARENT_PROCESSES); break;
        case AnalysisKind::Alert: set |= bit(RISK) | bit(RULE) | bit(THREAT); break;
        default: break;
        }
        return set;
    }
};

}  // namespace dto
