#pragma once
// Arguments of a configured transport: path of the file to which the exporter appends one document per line (a file, despite the key's name).

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace config {

struct FileStreamConfig {
    std::string folderPath;

    friend bool operator==(const FileStreamConfig&, const FileStreamConfig&) = default;
};

void from_json(const nlohmann::json& j, FileStreamConfig& c);

}  // namespace config
