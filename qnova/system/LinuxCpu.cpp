#include "qnova/system/LinuxCpu.h"

#include <charconv>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// Counters are 64-bit in the kernel: 32-bit slots overflow after about a
// month of uptime on eight cores.
bool parseCount(const std::string& token, std::uint64_t& value) {
    const char* end = token.data() + token.size();
    const auto [ptr, ec] = std::from_chars(token.data(), end, value);
    return ec == std::errc() && ptr == end;
}

std::uint64_t distance(std::uint64_t a, std::uint64_t b) {
    return a > b ? a - b : b - a;
}

}  // namespace

LinuxCpu::LinuxCpu(std::string statPath, std::string cpuinfoPath)
    : m_statPath(std::move(statPath)), m_cpuinfoPath(std::move(cpuinfoPath)) {}

double LinuxCpu::getCpuUsage() const {
    const Jiffies first = getJiffies();
    std::this_thread::sleep_for(SAMPLE_INTERVAL);
    return usageBetween(first, getJiffies());
}

LinuxCpu::Jiffies LinuxCpu::getJiffies() const {
    std::ifstream stat(m_statPath);
    if (!stat) {
        throw std::runtime_error("Failed to open /proc/stat");
    }
    std::string line;
    if (!std::getline(stat, line) || line.rfind("cpu ", 0) != 0) {
        throw std::runtime_error("Failed to read cpu usage");
    }
    // user nice system idle iowait irq softirq steal guest guest_nice; later
    // kernels may append columns, which are not part of the total.
    constexpr std::size_t COLUMNS = 10;
    std::uint64_t slots[COLUMNS] = {};
    std::istringstream fields(line.substr(4));
    std::string token;
    for (std::size_t i = 0; i < COLUMNS && fields >> token; ++i) {
        if (!parseCount(token, slots[i])) {
            throw std::runtime_error("Failed to read cpu usage");
        }
    }
    // The kernel already counts guest and guest_nice inside user and nice:
    // adding them again would halve the usage of a host busy running guests.
    constexpr std::size_t COUNTED = 8;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < COUNTED; ++i) {
        total += slots[i];
    }
    return {total, slots[0] + slots[1] + slots[2]};
}

unsigned int LinuxCpu::getCpuPhysicalCores() const {
    std::ifstream cpuinfo(m_cpuinfoPath);
    if (!cpuinfo) {
        throw std::runtime_error("Failed to open /proc/cpuinfo");
    }
    // Some architectures and virtual machines have no "cpu cores" line; their
    // "processor" entries are then the best count there is.
    unsigned int processors = 0;
    std::string line;
    while (std::getline(cpuinfo, line)) {
        if (line.find("cpu cores") != std::string::npos) {
            std::istringstream fields(line);
            std::string token;
            std::string last;
            while (fields >> token) {
                last = token;
            }
            std::uint64_t cores = 0;
            if (!parseCount(last, cores) || cores > UINT32_MAX) {
                throw std::runtime_error("Failed to read cpu cores");
            }
            return static_cast<unsigned int>(cores);
        }
        std::istringstream fields(line);
        std::string first;
        if (fields >> first && first == "processor") {
            ++processors;
        }
    }
    return processors;
}

double LinuxCpu::usageBetween(const Jiffies& first, const Jiffies& second) {
    const std::uint64_t total = distance(second.first, first.first);
    if (total == 0) {
        return 0.0;
    }
    return static_cast<double>(distance(second.second, first.second)) / static_cast<double>(total);
}
