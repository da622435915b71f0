// The kernel-probe helpers of LinuxSysUtils (the dpkg reader sits in its own
// file). All but getSysCgroupMountPoint run inside the ring-buffer callback on
// the audit thread; getOsInfo may also be called by other collectors' threads.

#include "qnova/lib/utils/LinuxSysUtils.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "qnova/lib/utils/CalendarTime.h"
#include "qnova/lib/utils/Diagnostics.h"
#include "qnova/lib/utils/UserNameCache.h"

namespace qnova_audit {

std::unique_ptr<utsname> LinuxSysUtils::m_osInfo;

namespace {

std::mutex osInfoMutex;  // first fill of m_osInfo may race between collector threads

// /proc/mounts writes space, tab, newline and backslash of a path as \ooo.
std::string decodeMountField(const std::string& field) {
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
            if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
                out.push_back(static_cast<char>(((a - '0') << 6) | ((b - '0') << 3) | (c - '0')));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

}  // namespace

std::string LinuxSysUtils::getIpAddr(std::uint32_t ip) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", (ip >> 24) & 0xffu, (ip >> 16) & 0xffu,
                  (ip >> 8) & 0xffu, ip & 0xffu);
    return text;
}

std::string LinuxSysUtils::getIpAddr(const std::uint32_t* ipv6) {
    unsigned char bytes[16];
    std::memcpy(bytes, ipv6, sizeof bytes);
    char text[40];
    for (int group = 0; group < 8; ++group) {
        std::snprintf(text + 5 * group, sizeof text - 5 * group, group < 7 ? "%02x%02x:" : "%02x%02x",
                      bytes[2 * group], bytes[2 * group + 1]);
    }
    return text;
}

std::string LinuxSysUtils::getTimeStamp() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    return qnova_lib::CalendarTime::formatUtc(now, "%Y-%m-%dT%H:%M:%SZ");
}

std::string LinuxSysUtils::getUsername(std::uint32_t uid) {
    // One cache for the process: the factory makes a new instance per record.
    static qnova_lib::UserNameCache names;
    return names.name(uid);
}

const utsname& LinuxSysUtils::getOsInfo() {
    std::lock_guard<std::mutex> lock(osInfoMutex);
    if (!m_osInfo) {
        auto info = std::make_unique<utsname>();
        if (uname(info.get()) != 0) {
            throw std::runtime_error("failed to get os info.");
        }
        m_osInfo = std::move(info);
    }
    return *m_osInfo;
}

std::optional<std::string> LinuxSysUtils::getSysCgroupMountPoint(const std::string& mountsPath) {
    std::ifstream mounts(mountsPath);
    if (!mounts) {
        qnova_lib::reporter().report("cgroup-mount", "Failed to open " + mountsPath);
        return std::nullopt;
    }
    // Hosts may mount cgroup v1 hierarchies (device "cgroup") before the unified
    // one; only a cgroup2 file system accepts the network programs, and it is
    // known by its file-system type, not by the free-form device name.
    std::string line;
    while (std::getline(mounts, line)) {
        std::istringstream fields(line);
        std::string device, mountPoint, type;
        if (fields >> device >> mountPoint >> type && type == "cgroup2") {
            return decodeMountField(mountPoint);
        }
    }
    return std::nullopt;
}

bool LinuxSysUtils::isValidString(std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte != 0 && (byte < 0x20 || byte > 0x7e)) {
            return false;
        }
    }
    return true;
}

}  // namespace qnova_audit
