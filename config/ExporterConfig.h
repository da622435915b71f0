#pragma once
// The "exporter" of a section: its type text and, for known types, its arguments.

#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "config/MultiplexConfig.h"

namespace config {

struct ExporterConfig {
    std::string type;  // stored as written, known or not
    std::variant<FileOverwriteConfig, FileStreamConfig, SocketConfig, LoggingStreamConfig,
                 KafkaConfig, MultiplexConfig>
        args;

    friend bool operator==(const ExporterConfig&, const ExporterConfig&) = default;
};

void from_json(const nlohmann::json& j, ExporterConfig& c);

}  // namespace config
