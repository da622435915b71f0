/*
 * Reads the required "filename" text of a file_overwrite listener or exporter.
 */
#include "config/FileOverwriteConfig.h"

#include "qnova/lib/utils/JsonReader.h"

namespace config {

void from_json(const nlohmann::json& j, FileOverwriteConfig& c) {
    c.filename = qnova_lib::JsonReader::textAt(j, "filename");
}

}  // namespace config
