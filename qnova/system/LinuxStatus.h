#pragma once
// The host readings of the status listener, from the Linux readers it holds.
// Owned by the listener; used on the status service's thread.

#include "qnova/system/ISystemStatus.h"
#include "qnova/system/LinuxCpu.h"
#include "qnova/system/LinuxMemory.h"
#include "qnova/system/LinuxWifi.h"

class LinuxStatus : public ISystemStatus {
public:
    explicit LinuxStatus(LinuxWifi wifi = LinuxWifi(), LinuxCpu cpu = LinuxCpu(),
                         LinuxMemory memory = LinuxMemory());

    // Connected only with a signal value, an SSID and a BSSID.
    WifiStats getWifiStatus() override;
    // Blocks for the CPU sampling interval.
    CpuStats getCpuStatus() override;
    MemoryStats getMemoryStatus() override;

private:
    LinuxWifi m_wifi;
    LinuxCpu m_cpu;
    LinuxMemory m_memory;
};
