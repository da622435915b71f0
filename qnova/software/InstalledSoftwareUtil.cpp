/*
 * Builds a fresh LinuxSysUtils reader on every call, so nothing is cached between collections.
 */
#include "qnova/software/InstalledSoftwareUtil.h"

#include "qnova/lib/utils/LinuxSysUtils.h"

std::vector<InstalledSoftware> InstalledSoftwareUtil::getComputerInstalledSoftware(
    const std::string& statusPath, const std::vector<std::string>& logPaths) {
    return qnova_audit::LinuxSysUtils().getLinuxInstalledSoftware(statusPath, logPaths);
}
