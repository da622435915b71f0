#pragma once
// A host Wi-Fi signal strength record of the common library (not the event payload). Plain value.

#include <nlohmann/json_fwd.hpp>

namespace qnova_lib {

struct WifiStatus {
    double signalStrength = 0.0;

    friend bool operator==(const WifiStatus&, const WifiStatus&) = default;
};

// {"host": {"wifi": {"signal": signalStrength}}}; the reader requires a number there.
void to_json(nlohmann::json& j, const WifiStatus& status);
void from_json(const nlohmann::json& j, WifiStatus& status);

}  // namespace qnova_lib
