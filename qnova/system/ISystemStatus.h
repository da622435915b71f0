#pragma once
// Source of the host readings behind the status listener, which owns it and
// calls it on the status service's thread only.

#include "qnova/system/CpuStats.h"
#include "qnova/system/MemoryStats.h"
#include "qnova/system/WifiStats.h"

class ISystemStatus {
public:
    virtual ~ISystemStatus() = default;
    virtual WifiStats getWifiStatus() = 0;
    virtual CpuStats getCpuStatus() = 0;
    virtual MemoryStats getMemoryStatus() = 0;
};
