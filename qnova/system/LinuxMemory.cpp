/*
 * Reads /proc/meminfo through one helper that scans for the wanted keys and returns them as
 * optionals. Each public read calls the helper separately and opens the file afresh, so a usage
 * and a total come from different moments. A missing, negative, non-finite or unparseable value
 * raises the same "corrupted" error.
 */
#include "qnova/system/LinuxMemory.h"

#include <cmath>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "qnova/lib/utils/ByteConversion.h"

namespace {

struct MemInfo {
    std::optional<double> totalKb;
    std::optional<double> availableKb;
};

[[noreturn]] void corrupted() {
    throw std::runtime_error("Corrupted /proc/meminfo");
}

// The kilobyte value of the "MemTotal:" line, and of "MemAvailable:" when
// `withAvailable`; reading stops once the wanted lines are in.
MemInfo readMemInfo(const std::string& path, bool withAvailable) {
    std::ifstream meminfo(path);
    if (!meminfo) {
        throw std::runtime_error("Failed to open /proc/meminfo");
    }
    MemInfo info;
    std::string line;
    while (std::getline(meminfo, line)) {
        std::istringstream fields(line);
        std::string key;
        fields >> key;
        // Keys that are not wanted map to null. When withAvailable is false, a "MemAvailable:"
        // line is ignored like any other.
        std::optional<double>* target = key == "MemTotal:"                        ? &info.totalKb
                                        : withAvailable && key == "MemAvailable:" ? &info.availableKb
                                                                                  : nullptr;
        // A key seen twice keeps its first value; later copies are skipped unchecked.
        if (target == nullptr || *target) {
            continue;
        }
        double kilobytes = 0.0;
        // Only the number is read and the trailing "kB" stays in the stream, so "MemTotal:
        // 16384000 kB" gives 16384000.
        if (!(fields >> kilobytes) || !std::isfinite(kilobytes) || kilobytes < 0.0) {
            corrupted();
        }
        *target = kilobytes;
        // Stops at the last wanted line instead of scanning the whole file.
        if (info.totalKb && (info.availableKb || !withAvailable)) {
            break;
        }
    }
    // Also reached when the file ends before a wanted line appears.
    if (!info.totalKb || (withAvailable && !info.availableKb)) {
        corrupted();
    }
    return info;
}

}  // namespace

LinuxMemory::LinuxMemory(std::string meminfoPath) : m_meminfoPath(std::move(meminfoPath)) {}

double LinuxMemory::getMemoryUsage() const {
    const MemInfo info = readMemInfo(m_meminfoPath, true);
    // A zero total has no usage to give; dividing would make one up.
    if (*info.totalKb <= 0.0) {
        corrupted();
    }
    // For example, a total of 16000000 and 4000000 available give (16000000 - 4000000) / 16000000
    // = 0.75.
    return (*info.totalKb - *info.availableKb) / *info.totalKb;
}

double LinuxMemory::getTotalMemory() const {
    // readMemInfo throws rather than return without a total, so the optional holds a value here.
    return qnova_lib::ByteConversion::convertKilobyteToGigabyte(*readMemInfo(m_meminfoPath, false).totalKb);
}
