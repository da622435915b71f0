#include "qnova/system/LinuxWifi.h"

// <net/if.h> before <linux/wireless.h>: the kernel header then leaves the
// C library's interface definitions alone.
#include <net/if.h>
#include <linux/wireless.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>

#include "qnova/lib/utils/Diagnostics.h"
#include "qnova/lib/utils/UniqueFd.h"
#include "qnova/lib/utils/Utf8.h"

namespace {

// "socket: <error>" or "ioctl: <error>", once per window: a failing request
// repeats at every collection.
void reportSystemError(const char* what) {
    const int error = errno;
    qnova_lib::reporter().report("LinuxWifi", std::string(what) + ": " + std::system_category().message(error));
}

// Runs `request` on the first interface whose name holds "wlan0" or "wlp".
// False when there is none or when the socket or a request fails.
bool queryWirelessInterface(unsigned long request, iwreq& query) {
    qnova_lib::UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket) {
        reportSystemError("socket");
        return false;
    }
    // Room for 50 interfaces; the kernel lists only those with an IPv4 address.
    std::array<ifreq, 50> entries{};
    ifconf list{};
    list.ifc_len = static_cast<int>(sizeof entries);
    list.ifc_req = entries.data();
    if (::ioctl(socket.get(), SIOCGIFCONF, &list) < 0) {
        reportSystemError("ioctl");
        return false;
    }
    const std::size_t count = static_cast<std::size_t>(list.ifc_len) / sizeof(ifreq);
    const auto found = std::find_if(entries.begin(), entries.begin() + count, [](const ifreq& entry) {
        const std::string_view name(entry.ifr_name, ::strnlen(entry.ifr_name, IFNAMSIZ));
        return name.find("wlan0") != std::string_view::npos || name.find("wlp") != std::string_view::npos;
    });
    if (found == entries.begin() + count) {
        return false;
    }
    std::memcpy(query.ifr_name, found->ifr_name, ::strnlen(found->ifr_name, IFNAMSIZ - 1));
    if (::ioctl(socket.get(), request, &query) < 0) {
        reportSystemError("ioctl");
        return false;
    }
    return true;
}

}  // namespace

LinuxWifi::LinuxWifi(std::string wirelessPath) : m_wirelessPath(std::move(wirelessPath)) {}

double LinuxWifi::getWifiSignalStrength() const {
    std::ifstream wireless(m_wirelessPath);
    std::string line;
    while (wireless && std::getline(wireless, line)) {
        // "wlp2s0: 0000   52.  -58.  -256 ..." after two header lines
        std::istringstream fields(line);
        std::string name;
        if (!(fields >> name) || name.find(':') == std::string::npos) {
            continue;
        }
        std::string status, quality, level;
        if (!(fields >> status >> quality >> level)) {
            return DEFAULT_WIFI_SIGNAL_STRENGTH;
        }
        // The kernel marks an updated value with a trailing '.'.
        char* end = nullptr;
        const double value = std::strtod(level.c_str(), &end);
        if (end == level.c_str() || !std::isfinite(value)) {
            return DEFAULT_WIFI_SIGNAL_STRENGTH;
        }
        return value;
    }
    return DEFAULT_WIFI_SIGNAL_STRENGTH;
}

std::string LinuxWifi::getWifiSsid() const {
    // Zero-filled: the answer is taken by its length, never by a terminator
    // the driver need not write.
    char answer[IW_ESSID_MAX_SIZE + 1] = {};
    iwreq query{};
    query.u.essid.pointer = answer;
    query.u.essid.length = sizeof answer;
    query.u.essid.flags = 0;
    if (!queryWirelessInterface(SIOCGIWESSID, query)) {
        return {};
    }
    return ssidText(answer, query.u.essid.length);
}

std::string LinuxWifi::getWifiBssid() const {
    iwreq query{};
    if (!queryWirelessInterface(SIOCGIWAP, query)) {
        return {};
    }
    return formatBssid(reinterpret_cast<const unsigned char*>(query.u.ap_addr.sa_data));
}

std::string LinuxWifi::formatBssid(const unsigned char* address) {
    char text[sizeof "xx:xx:xx:xx:xx:xx"];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", address[0], address[1], address[2],
                  address[3], address[4], address[5]);
    return text;
}

std::string LinuxWifi::ssidText(const char* answer, std::size_t length) {
    return qnova_lib::Utf8::repair(std::string_view(answer, std::min<std::size_t>(length, IW_ESSID_MAX_SIZE)));
}
