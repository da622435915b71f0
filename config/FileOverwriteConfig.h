#pragma once
// Arguments of a configured transport: path of the JSON array file that the exporter rewrites and the listener re-reads.

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace config {

struct FileOverwriteConfig {
    std::string filename;

    friend bool operator==(const FileOverwriteConfig&, const FileOverwriteConfig&) = default;
};

void from_json(const nlohmann::json& j, FileOverwriteConfig& c);

}  // namespace config
