#pragma once
// What one configuration section yields: its kind, its optional listener and
// exporter choice, the device metadata and its free-form additional settings.

#include <any>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

#include <nlohmann/json_fwd.hpp>

#include "config/ExporterConfig.h"
#include "config/ListenerConfig.h"
#include "config/Metadata.h"

namespace config {

struct Config {
    enum class ServiceType { OS = 0, AGGREGATION, PROVENANCE, SIGMA, METADATA, SOFTWARE, STATUS };

    ServiceType serviceType{};
    std::optional<ListenerConfig> listenerConfig;
    std::optional<ExporterConfig> exporterConfig;
    Metadata metadata;
    // Each value holds a double, a std::string or a bool.
    std::optional<std::unordered_map<std::string, std::any>> additionalConfig;

    // Exact, case-sensitive section key; std::invalid_argument
    // "Invalid service type: <key>" otherwise.
    static ServiceType getServiceTypeFromString(const std::string& key);
    // The section key of `type` ("os", "aggregation", ...).
    static std::string getStringFromServiceType(ServiceType type);

    // The first value stored under a key stays.
    template <typename T>
    void addAdditionalConfig(const std::string& key, T value) {
        if (!additionalConfig) {
            additionalConfig.emplace();
        }
        additionalConfig->try_emplace(key, std::any(std::move(value)));
    }
};

// The whole configuration file, one entry per top-level section.
void from_json(const nlohmann::json& j, std::map<Config::ServiceType, Config>& sections);

}  // namespace config
