/*
 * Reads the device identity from the shared "metadata" section. The schema and agent versions are
 * fixed here, not taken from the file.
 */
#include "config/Metadata.h"

#include "qnova/lib/utils/JsonReader.h"

namespace config {

void from_json(const nlohmann::json& j, Metadata& m) {
    using qnova_lib::JsonReader;
    m.deviceName = JsonReader::textAt(j, "deviceName");
    m.ip = JsonReader::textAt(j, "ip");
    m.id = JsonReader::textAt(j, "id");
    m.ecsVersion = "8.11.0";
    m.version = "0.0.0";
}

}  // namespace config
