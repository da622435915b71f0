/*
 * Converts a graph path's connection node to and from a flat JSON object with one member per
 * field, reading ports as 32-bit signed integers and the rest as text.
 */
#include "dto/TrafficNode.h"

#include <nlohmann/json.hpp>

#include "qnova/lib/utils/JsonReader.h"

namespace TrafficNodeDto {

using qnova_lib::JsonReader;

void to_json(nlohmann::json& j, const TrafficNode& n) {
    j = nlohmann::json{
        {"source_ip", n.sourceIp},
        {"source_port", n.sourcePort},
        {"destination_ip", n.destinationIp},
        {"destination_port", n.destinationPort},
        {"protocol", n.protocol},
        {"community_id", n.communityId},
        {"direction", n.direction},
    };
}

// Fields are assigned one at a time, so a member that fails to read leaves the fields before it
// already overwritten.
void from_json(const nlohmann::json& j, TrafficNode& n) {
    n.sourceIp = JsonReader::textAt(j, "source_ip");
    n.sourcePort = JsonReader::integerAt<std::int32_t>(j, "source_port");
    n.destinationIp = JsonReader::textAt(j, "destination_ip");
    n.destinationPort = JsonReader::integerAt<std::int32_t>(j, "destination_port");
    n.protocol = JsonReader::textAt(j, "protocol");
    n.communityId = JsonReader::textAt(j, "community_id");
    n.direction = JsonReader::textAt(j, "direction");
}

}  // namespace TrafficNodeDto
