#pragma once
// One reading of the processor, made by LinuxStatus on the status service's thread.

#include <cstdint>

struct CpuStats {
    double usage = 0.0;       // busy share of the sampling interval, 0..1
    std::uint32_t cores = 0;  // as "/proc/cpuinfo" reports them
};
