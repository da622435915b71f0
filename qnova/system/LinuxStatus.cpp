/*
 * Fills each stats struct from its own reader. getCpuStatus blocks for the processor sampling
 * interval, and any reader's exception leaves the call.
 */
#include "qnova/system/LinuxStatus.h"

LinuxStatus::LinuxStatus(LinuxWifi wifi, LinuxCpu cpu, LinuxMemory memory)
    : m_wifi(std::move(wifi)), m_cpu(std::move(cpu)), m_memory(std::move(memory)) {}

WifiStats LinuxStatus::getWifiStatus() {
    WifiStats stats;
    stats.signalStrength = m_wifi.getWifiSignalStrength();
    stats.ssid = m_wifi.getWifiSsid();
    stats.bssid = m_wifi.getWifiBssid();
    // Counts as connected only when the signal differs from the reader's default and both names
    // are non-empty; any one missing means disconnected.
    stats.isConnected = stats.signalStrength != LinuxWifi::DEFAULT_WIFI_SIGNAL_STRENGTH && !stats.ssid.empty() &&
                        !stats.bssid.empty();
    return stats;
}

CpuStats LinuxStatus::getCpuStatus() {
    CpuStats stats;
    stats.usage = m_cpu.getCpuUsage();
    stats.cores = m_cpu.getCpuPhysicalCores();
    return stats;
}

MemoryStats LinuxStatus::getMemoryStatus() {
    MemoryStats stats;
    stats.usage = m_memory.getMemoryUsage();
    stats.total = m_memory.getTotalMemory();
    return stats;
}
