#pragma once
// Payload of a "wifi_status" event, written inside the event's "host" object.

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace WifiStatusDto {

struct WifiStatus {
    double signalStrength = 0.0;  // NaN when not connected; written as null
    bool isConnected = false;
    std::string ssid;
    std::string bssid;

    friend bool operator==(const WifiStatus&, const WifiStatus&) = default;
};

void to_json(nlohmann::json& j, const WifiStatus& w);
// A null "signal_strength" reads back as NaN, so the agent reads its own
// documents of a disconnected host.
void from_json(const nlohmann::json& j, WifiStatus& w);

}  // namespace WifiStatusDto
