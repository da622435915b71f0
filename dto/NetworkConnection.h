#pragma once
// Payload of a "Network_Connection" event: one socket's flow seen by the probes.

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace NetworkConnectionDto {

struct NetworkConnection {
    std::string sourceIp;
    std::int32_t sourcePort = 0;
    std::string destinationIp;
    std::int32_t destinationPort = 0;
    std::string transport;
    std::string communityId;
    std::string altCommunityId;
    std::int32_t pid = -1;
    std::string application = "*";
    std::string direction;

    friend bool operator==(const NetworkConnection&, const NetworkConnection&) = default;
};

void to_json(nlohmann::json& j, const NetworkConnection& n);
void from_json(const nlohmann::json& j, NetworkConnection& n);

}  // namespace NetworkConnectionDto
