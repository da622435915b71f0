#pragma once
// Arguments of a configured transport: rotating event log: size limit, number of slots, directory, extension.

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace config {

struct LoggingStreamConfig {
    double maxSizeKB = 0;
    std::int32_t maxLogFiles = 0;
    std::string fileDirectory;
    std::string fileExtension = "json";

    friend bool operator==(const LoggingStreamConfig&, const LoggingStreamConfig&) = default;
};

void from_json(const nlohmann::json& j, LoggingStreamConfig& c);

}  // namespace config
