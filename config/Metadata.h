#pragma once
// Device metadata of the configuration, shared by every section.

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace config {

struct Metadata {
    std::string ecsVersion;  // always "8.11.0" once read
    std::string version;     // the agent version, always "0.0.0" once read
    std::string deviceName;
    std::string ip;
    std::string id;

    friend bool operator==(const Metadata&, const Metadata&) = default;
};

void from_json(const nlohmann::json& j, Metadata& m);

}  // namespace config
