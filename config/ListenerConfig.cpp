/*
 * Reads a listener object. Only "file_overwrite" and "socket" read "args"; any other type,
 * including exporter-only ones, leaves args default and unread.
 */
#include "config/ListenerConfig.h"

#include "qnova/lib/utils/JsonReader.h"

namespace config {

void from_json(const nlohmann::json& j, ListenerConfig& c) {
    c.type = qnova_lib::JsonReader::textAt(j, "type");
    if (c.type == "file_overwrite") {
        c.args = j.at("args").get<FileOverwriteConfig>();
    } else if (c.type == "socket") {
        c.args = j.at("args").get<SocketConfig>();
    }
}

}  // namespace config
