#include "qnova/prov/ProvenanceApp.h"

#include "runtime/TransportFactory.h"

namespace qnova_prov {

std::unique_ptr<ProvenanceService> initProvenanceApp(config::Config config, const std::shared_ptr<UDPSocketSenders>& senders) {
    // Refused before anything is built: a service must never run through an
    // empty listener or exporter.
    requireServiceTransports(config, true);
    auto listener = getListenerFromConfig(config, senders);
    auto exporter = getExporterFromConfig(config, senders);
    return std::make_unique<ProvenanceService>(std::move(listener), std::move(exporter));
}

}  // namespace qnova_prov
