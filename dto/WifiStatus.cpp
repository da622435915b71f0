/*
 * Converts a Wi-Fi status to and from JSON under a "wifi" object: signal strength as a number,
 * connection state as a boolean, and ssid and bssid as texts.
 */
#include "dto/WifiStatus.h"

#include <nlohmann/json.hpp>

#include "qnova/lib/utils/JsonReader.h"

namespace WifiStatusDto {

using qnova_lib::JsonReader;

void to_json(nlohmann::json& j, const WifiStatus& w) {
    j = nlohmann::json{{"wifi",
                        {{"signal_strength", w.signalStrength},
                         {"is_connected", w.isConnected},
                         {"ssid", w.ssid},
                         {"bssid", w.bssid}}}};
}

void from_json(const nlohmann::json& j, WifiStatus& w) {
    const nlohmann::json& wifi = j.at("wifi");
    w.signalStrength = JsonReader::numberAt(wifi, "signal_strength", true);
    // Read with a plain boolean conversion, so a number or text here throws the library's type
    // error instead of being coerced.
    w.isConnected = wifi.at("is_connected").get<bool>();
    w.ssid = JsonReader::textAt(wifi, "ssid");
    w.bssid = JsonReader::textAt(wifi, "bssid");
}

}  // namespace WifiStatusDto
