/*
 * Turns an event that a Sigma rule matched into an alert event: a header derived from the event
 * with the label of its kind and the Sigma analysis type, the event's payload copied unchanged,
 * and an alert built from the rule's descriptive keys. Each creator reads the payload kind its
 * name gives, so it must be called only for an event that carries that kind.
 */
#include "qnova/sigma/SigmaEventFactory.h"

#include <variant>

namespace qnova_sigma {

namespace {

// The matched event's header; the agent id stays empty for the "logging" and
// "kafka" exporters' stamp.
dto::EventDto alertHeader(const dto::EventDto& event, const std::string& message) {
    dto::EventDto alert = dto::derivedFrom(event);
    alert.message = message;
    alert.analysis = SIGMATYPE;
    return alert;
}

AlertDto::Alert alertOf(const dto::EventDto& event, const Sigma& rule) {
    const Rule summary = rule.emitRule();
    AlertDto::Alert alert;
    alert.author = summary.author;
    alert.category = summary.category;
    alert.id = summary.id;
    alert.name = summary.title;
    alert.occurred = event.timestamp;
    alert.staticLevel = SigmaEventFactory::GetSeverityString(summary.level);
    return alert;
}

}  // namespace

dto::EventDto SigmaEventFactory::CreateSigmaEventFromProcessCreation(const dto::EventDto& event,
                                                                      const Sigma& rule) {
    dto::EventDto alert = alertHeader(event, dto::PROCESSCREATIONLABEL);
    // std::get throws std::bad_variant_access when the payload is of another kind, so no alert is
    // built then.
    alert.payload = std::get<ProcessCreationDto::ProcessCreation>(event.payload);
    alert.analysisPayload = alertOf(event, rule);
    return alert;
}

dto::EventDto SigmaEventFactory::CreateSigmaEventFromNetworkConnection(const dto::EventDto& event,
                                                                        const Sigma& rule) {
    dto::EventDto alert = alertHeader(event, dto::NETWORKCONNECTIONLABEL);
    alert.payload = std::get<NetworkConnectionDto::NetworkConnection>(event.payload);
    alert.analysisPayload = alertOf(event, rule);
    return alert;
}

std::string SigmaEventFactory::GetSeverityString(const std::string& level) {
    if (level == "high" || level == "critical") {
        return AlertDto::HIGH_LEVEL_ALERT;
    }
    if (level == "low" || level == "medium") {
        return AlertDto::MID_LEVEL_ALERT;
    }
    if (level == "informational") {
        return AlertDto::LOW_LEVEL_ALERT;
    }
    // Any other level gives an empty severity, including the empty text of a missing key;
    // comparisons are exact and case-sensitive, so "High" also lands here.
    return {};
}

}  // namespace qnova_sigma
