#pragma once
// Memory readings from "/proc/meminfo"; keeps nothing between calls. Used on
// the status service's thread.

#include <string>

class LinuxMemory {
public:
    explicit LinuxMemory(std::string meminfoPath = "/proc/meminfo");

    // (MemTotal - MemAvailable) / MemTotal. std::runtime_error "Failed to open
    // /proc/meminfo", or "Corrupted /proc/meminfo" when either line is missing,
    // unreadable, or the total is not positive.
    double getMemoryUsage() const;
    // MemTotal in gigabytes (kB / 1048576); the same errors.
    double getTotalMemory() const;

private:
    std::string m_meminfoPath;
};
