/*
 * Writes the signal strength nested under host.wifi and reads it back; each level is read with
 * at(), so a missing "host" or "wifi" object throws.
 */
#include "qnova/lib/utils/WifiStatus.h"

#include <nlohmann/json.hpp>

#include "qnova/lib/utils/JsonReader.h"

namespace qnova_lib {

void to_json(nlohmann::json& j, const WifiStatus& status) {
    j = nlohmann::json{{"host", {{"wifi", {{"signal", status.signalStrength}}}}}};
}

void from_json(const nlohmann::json& j, WifiStatus& status) {
    status.signalStrength = JsonReader::numberAt(j.at("host").at("wifi"), "signal");
}

}  // namespace qnova_lib
