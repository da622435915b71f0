#pragma once
// Small host services of the collectors: address text, event timestamps, user
// names, the cached kernel identification, the printable-text check, the
// cgroup v2 mount point and the dpkg database reader. Shared by the kernel-probe
// collector and the installed-software collector, so it lives below both.
// No per-instance state: any instance serves.

#include <sys/utsname.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qnova/lib/utils/InstalledSoftware.h"

namespace qnova_audit {

class LinuxSysUtils {
public:
    // Host-order IPv4 number (first address byte most significant) as dotted decimal.
    std::string getIpAddr(std::uint32_t ip);
    // 16 bytes in network order as eight zero-padded lowercase groups.
    std::string getIpAddr(const std::uint32_t* ipv6);
    // Current UTC time in whole seconds, "%Y-%m-%dT%H:%M:%SZ".
    std::string getTimeStamp();
    // Account name of `uid`, or "unknown"; cached for the whole process until
    // /etc/passwd changes.
    std::string getUsername(std::uint32_t uid);
    // Cached on the first successful call; std::runtime_error "failed to get os info.".
    const utsname& getOsInfo();
    // Mount point of the first cgroup2 file system in `mountsPath`, or empty.
    std::optional<std::string> getSysCgroupMountPoint(const std::string& mountsPath = "/proc/mounts");
    // True when every byte is printable ASCII (0x20..0x7E) or NUL.
    bool isValidString(std::string_view text);
    // Every install recorded in the dpkg logs of a package the status file
    // lists; std::runtime_error "Failed to open packages file." when the status
    // file cannot be opened. Logs that are absent are skipped.
    std::vector<InstalledSoftware> getLinuxInstalledSoftware(
        const std::string& statusPath = "/var/lib/dpkg/status",
        const std::vector<std::string>& logPaths = {"/var/log/dpkg.log", "/var/log/dpkg.log.1"});

private:
    static std::unique_ptr<utsname> m_osInfo;
};

}  // namespace qnova_audit
