/*
 * Reads the required "folderPath" text of a file_stream exporter's arguments.
 */
#include "config/FileStreamConfig.h"

#include "qnova/lib/utils/JsonReader.h"

namespace config {

void from_json(const nlohmann::json& j, FileStreamConfig& c) {
    c.folderPath = qnova_lib::JsonReader::textAt(j, "folderPath");
}

}  // namespace config
