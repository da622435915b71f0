#pragma once
// Processor readings from "/proc/stat" and "/proc/cpuinfo"; keeps nothing
// between calls. Used on the status service's thread.

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

class LinuxCpu {
public:
    // (total, work) jiffies since boot; work is user + nice + system time, and
    // guest time counts once, inside user and nice.
    using Jiffies = std::pair<std::uint64_t, std::uint64_t>;

    static constexpr std::chrono::milliseconds SAMPLE_INTERVAL{2000};

    explicit LinuxCpu(std::string statPath = "/proc/stat", std::string cpuinfoPath = "/proc/cpuinfo");

    // Busy share between two samples SAMPLE_INTERVAL apart (blocks that long).
    double getCpuUsage() const;
    // std::runtime_error "Failed to open /proc/stat" or "Failed to read cpu usage".
    Jiffies getJiffies() const;
    // The first "cpu cores" value, else the number of "processor" entries;
    // std::runtime_error "Failed to open /proc/cpuinfo" or "Failed to read cpu cores".
    unsigned int getCpuPhysicalCores() const;

    // Work over total between two samples; 0 when the total did not move.
    static double usageBetween(const Jiffies& first, const Jiffies& second);

private:
    std::string m_statPath;
    std::string m_cpuinfoPath;
};
