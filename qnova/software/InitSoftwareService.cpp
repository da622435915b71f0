/*
 * Wires the software service. It checks the section's transports first, then builds the timer, the
 * listener that takes the timer, and the exporter. Listener and exporter are then handed to the
 * service, which owns them.
 */
#include "qnova/software/InitSoftwareService.h"

#include "qnova/software/InstalledSoftwareListener.h"
#include "runtime/TimerUtil.h"
#include "runtime/TransportFactory.h"

namespace qnova_software {

std::unique_ptr<SoftwareService> initSoftwareService(config::Config config, const std::shared_ptr<UDPSocketSenders>& senders,
                                                     std::string statusPath, std::vector<std::string> logPaths) {
    // A service without an exporter would fail every pass for the whole run.
    requireServiceTransports(config, false);
    auto timer = std::make_unique<TimerUtil>(getTimerSecondsFromConfig(config));
    auto listener = std::make_unique<InstalledSoftwareListener>(std::move(timer), std::move(statusPath), std::move(logPaths));
    // The exporter comes from the same section that requireServiceTransports has just accepted.
    auto exporter = getExporterFromConfig(config, senders);
    return std::make_unique<SoftwareService>(std::move(listener), std::move(exporter));
}

}  // namespace qnova_software
