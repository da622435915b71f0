#pragma once
// Arguments of a configured transport: loopback UDP port of a socket listener or exporter.

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace config {

struct SocketConfig {
    std::int32_t port = 0;

    friend bool operator==(const SocketConfig&, const SocketConfig&) = default;
};

void from_json(const nlohmann::json& j, SocketConfig& c);

}  // namespace config
