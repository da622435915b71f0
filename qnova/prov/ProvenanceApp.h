#pragma once
// Builds the provenance service of the "provenance" section. Called once on
// the start-up thread.

#include <memory>

#include "config/Config.h"
#include "transport/UDPSocketSenders.h"
#include "qnova/prov/ProvenanceService.h"

namespace qnova_prov {

// Throws std::invalid_argument, naming the section, when it lacks a listener
// or an exporter or names a type that does not exist; nothing is built then.
// Set-up errors of the transports (a port already bound) leave as they come.
std::unique_ptr<ProvenanceService> initProvenanceApp(config::Config config, const std::shared_ptr<UDPSocketSenders>& senders);

}  // namespace qnova_prov
