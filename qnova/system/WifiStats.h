#pragma once
// One reading of the wireless link, made by LinuxStatus on the status service's thread.

#include <string>

struct WifiStats {
    bool isConnected = false;
    double signalStrength = 0.0;  // dBm, or LinuxWifi::DEFAULT_WIFI_SIGNAL_STRENGTH
    std::string ssid;             // empty when there is none
    std::string bssid;            // "xx:xx:xx:xx:xx:xx", empty when there is none
};
