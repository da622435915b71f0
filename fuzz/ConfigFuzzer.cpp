// Fuzz target: the configuration file's text, read the way start-up reads it.
// A bad file may only fail with the errors the loader declares (the JSON
// library's, or std::invalid_argument for an unknown section or a setting out
// of range); a file it accepts must give every known listener and exporter
// type the arguments of that type, since the transport factory takes them out
// by type, and every event log a positive size limit and at least one slot.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>

#include <nlohmann/json.hpp>

#include "config/Config.h"
#include "fuzz/FuzzChecks.h"
#include "qnova/lib/utils/JsonReader.h"

namespace {

template <typename T, typename Variant>
struct IsAlternative;
template <typename T, typename... Ts>
struct IsAlternative<T, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<T, Ts> || ...)> {};

template <typename T, typename Variant>
bool holds(const Variant& args) {
    if constexpr (IsAlternative<T, Variant>::value) {
        return std::holds_alternative<T>(args);
    } else {
        return false;
    }
}

// Types outside the table are refused later, by the service's factory.
template <typename Variant>
bool argsFitType(const std::string& type, const Variant& args) {
    if (type == "file_overwrite") return holds<config::FileOverwriteConfig>(args);
    if (type == "socket") return holds<config::SocketConfig>(args);
    if (type == "file_stream") return holds<config::FileStreamConfig>(args);
    if (type == "logging") return holds<config::LoggingStreamConfig>(args);
    if (type == "kafka") return holds<config::KafkaConfig>(args);
    if (type == "multiplex") return holds<config::MultiplexConfig>(args);
    return true;
}

// A limit of 0 or less would rotate on every line and keep only the last few.
template <typename Variant>
void checkLoggingRange(const Variant& args) {
    if (const auto* logging = std::get_if<config::LoggingStreamConfig>(&args)) {
        if (!(logging->maxSizeKB > 0) || !std::isfinite(logging->maxSizeKB) || logging->maxLogFiles < 1) {
            fuzzFailure("an event log accepted with a size limit or slot count out of range");
        }
    }
}

bool isListenerType(const std::string& type) { return type == "file_overwrite" || type == "socket"; }

void checkSection(const config::Config& section) {
    if (section.listenerConfig && isListenerType(section.listenerConfig->type) &&
        !argsFitType(section.listenerConfig->type, section.listenerConfig->args)) {
        fuzzFailure("listener arguments do not fit the type " + section.listenerConfig->type);
    }
    if (!section.exporterConfig) {
        return;
    }
    const config::ExporterConfig& exporter = *section.exporterConfig;
    if (!argsFitType(exporter.type, exporter.args)) {
        fuzzFailure("exporter arguments do not fit the type " + exporter.type);
    }
    checkLoggingRange(exporter.args);
    if (const auto* multiplex = std::get_if<config::MultiplexConfig>(&exporter.args)) {
        for (const auto& [type, args] : multiplex->exporters) {
            if (type == "multiplex" || !argsFitType(type, args)) {
                fuzzFailure("multiplex member arguments do not fit the type " + type);
            }
            checkLoggingRange(args);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Through a stream, as the loader reads the file.
    std::istringstream text(std::string(reinterpret_cast<const char*>(data), size));
    std::map<config::Config::ServiceType, config::Config> sections;
    try {
        config::from_json(qnova_lib::JsonReader::parse(text), sections);
    } catch (const nlohmann::json::exception&) {
        return 0;
    } catch (const std::invalid_argument&) {
        return 0;
    }
    for (const auto& [type, section] : sections) {
        checkSection(section);
    }
    return 0;
}
