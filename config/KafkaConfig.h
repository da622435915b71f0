#pragma once
// Arguments of a configured transport: Kafka client settings and topic; empty user and password mean no authentication.

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace config {

struct KafkaConfig {
    std::string bootstrapServers;
    std::string user;
    std::string password;
    std::string topic;

    friend bool operator==(const KafkaConfig&, const KafkaConfig&) = default;
};

void from_json(const nlohmann::json& j, KafkaConfig& c);

}  // namespace config
