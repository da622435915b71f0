/*
 * Reads the required integer "port" as a 32-bit signed value.
 */
#include "config/SocketConfig.h"

#include "qnova/lib/utils/JsonReader.h"

namespace config {

void from_json(const nlohmann::json& j, SocketConfig& c) {
    c.port = qnova_lib::JsonReader::integerAt<std::int32_t>(j, "port");
}

}  // namespace config
