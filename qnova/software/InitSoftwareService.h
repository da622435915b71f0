#pragma once
// Builds the installed-software service from its configuration section
// ("software"). Called on the start-up thread.

#include <memory>
#include <string>
#include <vector>

#include "config/Config.h"
#include "transport/UDPSocketSenders.h"
#include "qnova/software/InstalledSoftwareUtil.h"
#include "qnova/software/SoftwareService.h"

namespace qnova_software {

// Timer of the section's "timer_time_seconds", the dpkg listener over the
// given database files, then the section's exporter. std::invalid_argument,
// before anything is built, when the section has no usable exporter.
std::unique_ptr<SoftwareService> initSoftwareService(
    config::Config config, const std::shared_ptr<UDPSocketSenders>& senders,
    std::string statusPath = InstalledSoftwareUtil::STATUS_PATH,
    std::vector<std::string> logPaths = InstalledSoftwareUtil::LOG_PATHS);

}  // namespace qnova_software
