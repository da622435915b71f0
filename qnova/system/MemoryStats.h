#pragma once
// One reading of the memory, made by LinuxStatus on the status service's thread.

struct MemoryStats {
    double usage = 0.0;  // used share, 0..1
    double total = 0.0;  // gigabytes (kB / 1048576)
};
