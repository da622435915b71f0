#include "qnova/sigma/SigmaApp.h"

#include <utility>

#include "qnova/sigma/SigmaRuleset.h"
#include "runtime/TransportFactory.h"

namespace qnova_sigma {

std::unique_ptr<SigmaService> initSigmaApp(config::Config config, const std::shared_ptr<UDPSocketSenders>& senders,
                                           const std::string& rulesFolder) {
    // Refused before anything is built: the service must never run through an
    // empty listener or exporter.
    requireServiceTransports(config, true);
    auto listener = getListenerFromConfig(config, senders);
    auto exporter = getExporterFromConfig(config, senders);
    std::unique_ptr<ISigmaRuleset> ruleset = std::make_unique<SigmaRuleset>(rulesFolder);
    return std::make_unique<SigmaService>(std::move(listener), std::move(exporter), std::move(ruleset));
}

}  // namespace qnova_sigma
