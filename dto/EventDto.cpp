/*
 * Serialises the event record into one flat JSON document and reads it back. Common fields go to
 * fixed keys. The message label then picks which payload alternative is merged: at top level, or
 * inside "host" for the status payloads. The analysis label picks the analysis payload, which is
 * merged at top level. Reading mirrors this, with the same labels choosing which struct is read
 * from the whole document or from "host".
 */
#include "dto/EventDto.h"

#include <nlohmann/json.hpp>

#include "qnova/lib/utils/JsonReader.h"

namespace dto {

using qnova_lib::JsonReader;

namespace {

// A merged member never replaces one the target already holds. Members are
// moved, not copied: a payload's texts (a command line of up to 256 KB) are
// copied once, into the payload's own document.
void merge(nlohmann::json& target, nlohmann::json&& members) {
    for (auto member = members.begin(); member != members.end(); ++member) {
        target.emplace(member.key(), std::move(member.value()));
    }
}

template <typename Alternative, typename Variant>
void mergeAlternative(nlohmann::json& target, const Variant& variant) {
    // std::get throws bad_variant_access when the variant holds another alternative, before
    // anything reaches target.
    merge(target, nlohmann::json(std::get<Alternative>(variant)));
}

}  // namespace

// Payloads stay monostate and message and analysis stay empty, so the caller must set each label
// together with its payload to keep the invariant.
EventDto derivedFrom(const EventDto& source) {
    EventDto out;
    out.timestamp = source.timestamp;
    out.count = source.count;
    out.tag = source.tag;
    out.ecsVersion = source.ecsVersion;
    out.hostname = source.hostname;
    out.osType = source.osType;
    out.osVersion = source.osVersion;
    out.ip = source.ip;
    return out;
}

void to_json(nlohmann::json& j, const EventDto& event) {
    // Built aside and moved in at the end: the JSON library does not destroy a
    // value whose converting constructor throws, so a bad-variant failure
    // after `j` had been filled would leak it.
    nlohmann::json doc{
        {"@timestamp", event.timestamp},
        {"labels", {{"qnovaId", event.qnovaId}}},
        {"count", event.count},
        {"message", event.message},
        {"analysis", event.analysis},
        {"tags", nlohmann::json::array({event.tag})},
        {"ecs", {{"version", event.ecsVersion}}},
        {"host",
         {{"ip", event.ip},
          {"hostname", event.hostname},
          {"os", {{"type", event.osType}, {"version", event.osVersion}}}}},
    };

    // Labels are compared exactly. A message outside this list adds no payload members, even when
    // payload holds an alternative.
    const std::string& m = event.message;
    if (m == PROCESSCREATIONLABEL) {
        mergeAlternative<ProcessCreationDto::ProcessCreation>(doc, event.payload);
    } else if (m == NETWORKCONNECTIONLABEL) {
        mergeAlternative<NetworkConnectionDto::NetworkConnection>(doc, event.payload);
    } else if (m == SOFTWAREINSTALLEDLABEL) {
        mergeAlternative<SoftwareInstalledDto::SoftwareInstalled>(doc, event.payload);
    } else if (m == GRAPHLABEL) {
        mergeAlternative<GraphNodeDto::GraphNode>(doc, event.payload);
    } else if (m == CPUSTATUSLABEL) {
        // Status payloads go inside "host" next to ip and hostname. For example, usage 0.5 with 4
        // cores becomes host.cpu = {"usage":0.5,"cores":4}.
        mergeAlternative<CpuStatusDto::CpuStatus>(doc["host"], event.payload);
    } else if (m == MEMORYSTATUSLABEL) {
        mergeAlternative<MemoryStatusDto::MemoryStatus>(doc["host"], event.payload);
    } else if (m == WIFISTATUSLABEL) {
        mergeAlternative<WifiStatusDto::WifiStatus>(doc["host"], event.payload);
    }

    // Merged after the message payload, so on a shared key the message payload's member is kept.
    if (event.analysis == "Provenance_Data") {
        mergeAlternative<ProvenanceDto::Provenance>(doc, event.analysisPayload);
    } else if (event.analysis == "Alerts") {
        mergeAlternative<AlertDto::Alert>(doc, event.analysisPayload);
    }
    // Reached only when every merge succeeded; on a throw, j keeps whatever it held before.
    j = std::move(doc);
}

void from_json(const nlohmann::json& j, EventDto& event) {
    if (!j.is_object()) {
        JsonReader::throwTypeError(j, "object");
    }
    event.timestamp = JsonReader::textAt(j, "@timestamp");
    event.qnovaId = JsonReader::textAt(j.at("labels"), "qnovaId");
    event.count = JsonReader::integerAt<std::uint32_t>(j, "count");
    event.message = JsonReader::textAt(j, "message");
    event.analysis = JsonReader::textAt(j, "analysis");
    // Only the first tag is kept. An empty "tags" array throws out_of_range from at(0), and a
    // first tag that is not text throws type_error.
    event.tag = JsonReader::arrayAt(j, "tags").at(0).get<std::string>();
    event.ecsVersion = JsonReader::textAt(j.at("ecs"), "version");
    const nlohmann::json& host = j.at("host");
    event.hostname = JsonReader::textAt(host, "hostname");
    event.ip = JsonReader::textAt(host, "ip");
    const nlohmann::json& os = host.at("os");
    event.osType = JsonReader::textAt(os, "type");
    event.osVersion = JsonReader::textAt(os, "version");

    const std::string& m = event.message;
    // Each payload struct reads from the whole document because to_json merged its members there;
    // the status payloads read from "host" for the same reason.
    if (m == PROCESSCREATIONLABEL) {
        event.payload = j.get<ProcessCreationDto::ProcessCreation>();
    } else if (m == NETWORKCONNECTIONLABEL) {
        event.payload = j.get<NetworkConnectionDto::NetworkConnection>();
    } else if (m == SOFTWAREINSTALLEDLABEL) {
        event.payload = j.get<SoftwareInstalledDto::SoftwareInstalled>();
    } else if (m == GRAPHLABEL) {
        event.payload = j.get<GraphNodeDto::GraphNode>();
    } else if (m == CPUSTATUSLABEL) {
        event.payload = host.get<CpuStatusDto::CpuStatus>();
    } else if (m == MEMORYSTATUSLABEL) {
        event.payload = host.get<MemoryStatusDto::MemoryStatus>();
    } else if (m == WIFISTATUSLABEL) {
        event.payload = host.get<WifiStatusDto::WifiStatus>();
    }

    // Any other analysis label leaves analysisPayload as it was.
    if (event.analysis == "Provenance_Data") {
        event.analysisPayload = j.get<ProvenanceDto::Provenance>();
    } else if (event.analysis == "Alerts") {
        event.analysisPayload = j.get<AlertDto::Alert>();
    }
}

}  // namespace dto
