#pragma once
// Entry point of the installed-software collector into the dpkg database
// reader. Stateless; called on the software service's thread.

#include <string>
#include <vector>

#include "qnova/lib/utils/InstalledSoftware.h"

class InstalledSoftwareUtil {
public:
    static inline const std::string STATUS_PATH = "/var/lib/dpkg/status";
    static inline const std::vector<std::string> LOG_PATHS = {"/var/log/dpkg.log", "/var/log/dpkg.log.1"};

    // Every logged install of a package the status file lists, in log order;
    // std::runtime_error "Failed to open packages file." without a status file.
    static std::vector<InstalledSoftware> getComputerInstalledSoftware(
        const std::string& statusPath = STATUS_PATH, const std::vector<std::string>& logPaths = LOG_PATHS);
};
