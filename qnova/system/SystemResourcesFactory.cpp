/*
 * Builds one status event per reading. A shared helper stamps each event with the current UTC
 * time, a count of one and the reading's label as its message. Each create method then attaches
 * its own payload.
 */
#include "qnova/system/SystemResourcesFactory.h"

#include <chrono>
#include <limits>

#include "qnova/lib/utils/CalendarTime.h"

namespace {

// The stamp has whole-second resolution with a fixed ".0000" fraction, because to_time_t drops
// everything below a second.
dto::EventDto statusEvent(const std::string& label) {
    dto::EventDto event;
    event.timestamp = qnova_lib::CalendarTime::formatUtc(
        std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()), "%FT%T.0000Z");
    event.count = 1;
    event.message = label;
    return event;
}

}  // namespace

dto::EventDto SystemResourcesFactory::createWifiEvent(WifiStats stats) {
    dto::EventDto event = statusEvent(dto::WIFISTATUSLABEL);
    WifiStatusDto::WifiStatus wifi;
    wifi.isConnected = stats.isConnected;
    if (stats.isConnected) {
        wifi.signalStrength = stats.signalStrength;
        wifi.ssid = std::move(stats.ssid);
        wifi.bssid = std::move(stats.bssid);
    } else {
        // A disconnected link gets NaN instead of whatever signal value the reading held, and the
        // SSID and BSSID keep their defaults.
        wifi.signalStrength = std::numeric_limits<double>::quiet_NaN();
    }
    event.payload = std::move(wifi);
    return event;
}

dto::EventDto SystemResourcesFactory::createCpuEvent(CpuStats stats) {
    dto::EventDto event = statusEvent(dto::CPUSTATUSLABEL);
    // The core count is converted to the payload's 32-bit field.
    event.payload = CpuStatusDto::CpuStatus{stats.usage, static_cast<std::int32_t>(stats.cores)};
    return event;
}

dto::EventDto SystemResourcesFactory::createMemoryEvent(MemoryStats stats) {
    dto::EventDto event = statusEvent(dto::MEMORYSTATUSLABEL);
    event.payload = MemoryStatusDto::MemoryStatus{stats.usage, stats.total};
    return event;
}
