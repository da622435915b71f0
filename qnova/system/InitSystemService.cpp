#include "qnova/system/InitSystemService.h"

#include "qnova/system/SystemResourcesListener.h"
#include "runtime/TimerUtil.h"
#include "runtime/TransportFactory.h"

namespace qnova_system {

std::unique_ptr<SystemService> InitSystemService(config::Config config, const std::shared_ptr<UDPSocketSenders>& senders) {
    // A service without an exporter would fail every pass for the whole run.
    requireServiceTransports(config, false);
    auto timer = std::make_unique<TimerUtil>(getTimerSecondsFromConfig(config));
    auto listener = std::make_unique<SystemResourcesListener>(std::move(timer));
    auto exporter = getExporterFromConfig(config, senders);
    return std::make_unique<SystemService>(std::move(listener), std::move(exporter));
}

}  // namespace qnova_system
