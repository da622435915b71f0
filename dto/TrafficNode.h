/*
 * Declares the connection node of a graph path and its JSON converters, which the library finds by
 * argument-dependent lookup because they share the struct's namespace; equality compares every
 * field.
 */
#pragma once
// A connection element of a graph path.

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace TrafficNodeDto {

struct TrafficNode {
    std::string sourceIp;
    std::int32_t sourcePort = 0;
    std::string destinationIp;
    std::int32_t destinationPort = 0;
    std::string protocol;
    std::string communityId;
    std::string direction;

    friend bool operator==(const TrafficNode&, const TrafficNode&) = default;
};

void to_json(nlohmann::json& j, const TrafficNode& n);
void from_json(const nlohmann::json& j, TrafficNode& n);

}  // namespace TrafficNodeDto
