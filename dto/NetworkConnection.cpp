/*
 * Maps a network connection to and from a JSON object of four nested groups: the destination and
 * source endpoints, the flow's network attributes, and the owning process id. Ports and the pid
 * are read as 32-bit signed integers and everything else as text.
 */
#include "dto/NetworkConnection.h"

#include <nlohmann/json.hpp>

#include "qnova/lib/utils/JsonReader.h"

namespace NetworkConnectionDto {

using qnova_lib::JsonReader;

// The library keeps object members sorted by key, so the order listed here does not decide the
// order of the written text.
void to_json(nlohmann::json& j, const NetworkConnection& n) {
    j = nlohmann::json{
        {"destination", {{"ip", n.destinationIp}, {"port", n.destinationPort}}},
        {"source", {{"ip", n.sourceIp}, {"port", n.sourcePort}}},
        {"network",
         {{"application", n.application},
          {"community_id", n.communityId},
          {"alt_community_id", n.altCommunityId},
          {"direction", n.direction},
          {"transport", n.transport}}},
        {"process", {{"pid", n.pid}}},
    };
}

// The destination, source and network groups are all looked up before any field is assigned, so a
// missing one throws with `n` untouched.
void from_json(const nlohmann::json& j, NetworkConnection& n) {
    const nlohmann::json& destination = j.at("destination");
    const nlohmann::json& source = j.at("source");
    const nlohmann::json& network = j.at("network");
    n.destinationIp = JsonReader::textAt(destination, "ip");
    n.destinationPort = JsonReader::integerAt<std::int32_t>(destination, "port");
    n.sourceIp = JsonReader::textAt(source, "ip");
    n.sourcePort = JsonReader::integerAt<std::int32_t>(source, "port");
    n.application = JsonReader::textAt(network, "application");
    n.communityId = JsonReader::textAt(network, "community_id");
    n.altCommunityId = JsonReader::textAt(network, "alt_community_id");
    n.direction = JsonReader::textAt(network, "direction");
    n.transport = JsonReader::textAt(network, "transport");
    n.pid = JsonReader::integerAt<std::int32_t>(j.at("process"), "pid");
}

}  // namespace NetworkConnectionDto
