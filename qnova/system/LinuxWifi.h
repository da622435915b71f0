#pragma once
// Wireless link readings: the signal level from "/proc/net/wireless" and the
// SSID and BSSID of the first "wlan0"/"wlp" interface through the kernel's
// wireless extensions. Keeps nothing between calls; used on the status
// service's thread.

#include <cstddef>
#include <string>

class LinuxWifi {
public:
    // Stands for "no signal value".
    static constexpr double DEFAULT_WIFI_SIGNAL_STRENGTH = -1000.0;

    explicit LinuxWifi(std::string wirelessPath = "/proc/net/wireless");

    // Level column (dBm) of the first interface line; the default when the
    // file is missing, has no interface line or that line is malformed.
    double getWifiSignalStrength() const;
    // "" when there is no wireless interface, and also when the socket or a
    // request fails (reported on standard error): an interface without
    // wireless extensions must not end the agent.
    std::string getWifiSsid() const;
    std::string getWifiBssid() const;

    // Six address bytes as "xx:xx:xx:xx:xx:xx".
    static std::string formatBssid(const unsigned char* address);
    // The SSID of an answer buffer by its reported length (at most 32 bytes),
    // as valid UTF-8.
    static std::string ssidText(const char* answer, std::size_t length);

private:
    std::string m_wirelessPath;
};
