#include "config/Config.h"

#include <stdexcept>

#include "qnova/lib/utils/JsonReader.h"

namespace config {

using qnova_lib::JsonReader;

namespace {

const std::pair<const char*, Config::ServiceType> SECTION_KEYS[] = {
    {"os", Config::ServiceType::OS},
    {"aggregation", Config::ServiceType::AGGREGATION},
    {"provenance", Config::ServiceType::PROVENANCE},
    {"sigma", Config::ServiceType::SIGMA},
    {"metadata", Config::ServiceType::METADATA},
    {"software", Config::ServiceType::SOFTWARE},
    {"status", Config::ServiceType::STATUS},
};

}  // namespace

Config::ServiceType Config::getServiceTypeFromString(const std::string& key) {
    for (const auto& [name, type] : SECTION_KEYS) {
        if (key == name) {
            return type;
        }
    }
    throw std::invalid_argument("Invalid service type: " + key);
}

std::string Config::getStringFromServiceType(ServiceType type) {
    for (const auto& [name, candidate] : SECTION_KEYS) {
        if (candidate == type) {
            return name;
        }
    }
    return "section " + std::to_string(static_cast<int>(type));
}

namespace {

void readAdditionalConfig(const nlohmann::json& additional, Config& config) {
    for (const auto& [key, value] : additional.items()) {
        // The one key the agent reads: another type would be skipped or
        // stored, and the period then be the default or fail unnamed.
        if (key == "timer_time_seconds" && !value.is_number()) {
            JsonReader::throwTypeError(value, "number", key);
        }
        if (value.is_number()) {
            config.addAdditionalConfig(key, value.get<double>());
        } else if (value.is_string()) {
            config.addAdditionalConfig(key, value.get<std::string>());
        } else if (value.is_boolean()) {
            config.addAdditionalConfig(key, value.get<bool>());
        }
        // null, objects and arrays carry no setting.
    }
}

void readSection(const nlohmann::json& section, Config& config) {
    if (!section.is_object()) {
        return;
    }
    if (section.contains("listener")) {
        config.listenerConfig = section.at("listener").get<ListenerConfig>();
    }
    if (section.contains("exporter")) {
        config.exporterConfig = section.at("exporter").get<ExporterConfig>();
    }
    if (section.contains("additional_config")) {
        readAdditionalConfig(JsonReader::objectAt(section, "additional_config"), config);
    }
}

// The error being handled, of the same kind and id, its message led by the
// section it was met in: the readers name a key, which many sections share.
[[noreturn]] void rethrowInSection(const std::string& section) {
    const std::string where = "Section \"" + section + "\": ";
    // The library's message starts with its own "[json.exception.<kind>.<id>] ",
    // which create() writes again.
    const auto text = [](const nlohmann::json::exception& e) {
        const std::string what = e.what();
        const std::size_t end = what.find("] ");
        return end == std::string::npos ? what : what.substr(end + 2);
    };
    try {
        throw;
    } catch (const nlohmann::json::type_error& e) {
        throw nlohmann::json::type_error::create(e.id, where + text(e), nullptr);
    } catch (const nlohmann::json::out_of_range& e) {
        throw nlohmann::json::out_of_range::create(e.id, where + text(e), nullptr);
    } catch (const std::invalid_argument& e) {
        throw std::invalid_argument(where + e.what());
    }
}

}  // namespace

void from_json(const nlohmann::json& j, std::map<Config::ServiceType, Config>& sections) {
    if (!j.is_object()) {
        JsonReader::throwTypeError(j, "object");
    }
    for (const auto& [key, section] : j.items()) {
        Config config;
        config.serviceType = Config::getServiceTypeFromString(key);
        config.metadata = j.at("metadata").get<Metadata>();
        try {
            readSection(section, config);
        } catch (const std::exception&) {
            rethrowInSection(key);
        }
        sections.insert_or_assign(config.serviceType, std::move(config));
    }
}

}  // namespace config
