#pragma once
// The one event record that every stage produces, passes on and exports.
// Invariant kept by every producer: the payload alternative is the one the
// message label names, the analysis payload the one the analysis label names.

#include <cstdint>
#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "dto/Alert.h"
#include "dto/CpuStatus.h"
#include "dto/GraphNode.h"
#include "dto/MemoryStatus.h"
#include "dto/NetworkConnection.h"
#include "dto/ProcessCreation.h"
#include "dto/Provenance.h"
#include "dto/SoftwareInstalled.h"
#include "dto/WifiStatus.h"

namespace dto {

const std::string PROCESSCREATIONLABEL = "Process_Creation";
const std::string NETWORKCONNECTIONLABEL = "Network_Connection";
const std::string SOFTWAREINSTALLEDLABEL = "Software_Installed";
const std::string GRAPHLABEL = "Graph";
const std::string CPUSTATUSLABEL = "cpu_status";
const std::string MEMORYSTATUSLABEL = "memory_status";
const std::string WIFISTATUSLABEL = "wifi_status";

using Payload = std::variant<std::monostate, ProcessCreationDto::ProcessCreation,
                             NetworkConnectionDto::NetworkConnection,
                             SoftwareInstalledDto::SoftwareInstalled, GraphNodeDto::GraphNode,
                             CpuStatusDto::CpuStatus, MemoryStatusDto::MemoryStatus,
                             WifiStatusDto::WifiStatus>;
using AnalysisPayload = std::variant<std::monostate, ProvenanceDto::Provenance, AlertDto::Alert>;

struct EventDto {
    std::string timestamp;
    std::uint32_t count = 1;
    std::string message;
    std::string analysis;
    std::string tag;
    std::string ecsVersion = "8.11.0";
    std::string hostname;
    std::string osType;
    std::string osVersion;
    std::string ip;
    std::string qnovaId;
    Payload payload;
    AnalysisPayload analysisPayload;

    friend bool operator==(const EventDto&, const EventDto&) = default;
};

// The start of an event that an analysis service derives from `source`: its
// timestamp, count, tag, schema version and host fields. The agent id stays
// empty for the exporters' metadata stamp; labels and payloads are the caller's.
EventDto derivedFrom(const EventDto& source);

// Throws std::bad_variant_access when the event breaks the invariant above.
void to_json(nlohmann::json& j, const EventDto& event);
void from_json(const nlohmann::json& j, EventDto& event);

}  // namespace dto
