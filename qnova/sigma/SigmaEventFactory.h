#pragma once
// Builds the alert events of the Sigma service from a matched event and its
// rule. Static operations only, called on the Sigma service's thread.

#include <string>

#include "dto/EventDto.h"
#include "qnova/sigma/Sigma.h"

namespace qnova_sigma {

// Analysis label of alert events; the event writer adds the alert's keys for it.
const std::string SIGMATYPE = "Alerts";

class SigmaEventFactory {
public:
    // The alert for a matched "Process_Creation" event: its header fields and
    // payload copied, the agent id left for the stamping exporters, and the
    // rule's alert as the only analysis payload.
    static dto::EventDto CreateSigmaEventFromProcessCreation(const dto::EventDto& event, const Sigma& rule);
    // The same for a matched "Network_Connection" event.
    static dto::EventDto CreateSigmaEventFromNetworkConnection(const dto::EventDto& event, const Sigma& rule);
    // "high"/"critical" -> "Critical", "low"/"medium" -> "Warning",
    // "informational" -> "Notice", anything else empty; case-sensitive.
    static std::string GetSeverityString(const std::string& level);
};

}  // namespace qnova_sigma
