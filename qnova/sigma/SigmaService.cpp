/*
 * Runs each batch through the rules loaded once by the constructor. process() keeps only the two
 * labelled event kinds, tests each one against every rule, and builds an alert with the factory
 * that matches the event's kind. reportRuleFailure() logs a rule's failure once, using a flag
 * vector indexed like m_rules. Both vectors must keep the same length and order.
 */
#include "qnova/sigma/SigmaService.h"

#include <utility>

#include "qnova/lib/utils/Diagnostics.h"
#include "qnova/sigma/SigmaEventFactory.h"

namespace qnova_sigma {

// Members initialise in declaration order, so m_rules is filled before m_reported takes its size.
// A load error from getSigmaRules leaves the constructor.
SigmaService::SigmaService(std::unique_ptr<IEventListener> listener, std::unique_ptr<IEventExporter> exporter,
                           std::unique_ptr<ISigmaRuleset> ruleset)
    : IService(std::move(listener), std::move(exporter), "qnova-sigma"),
      m_rules(ruleset->getSigmaRules()),
      m_reported(m_rules.size(), false) {}

// The loop reads m_rules: stop it before they go.
SigmaService::~SigmaService() { waitThreadComplete(); }

std::vector<dto::EventDto> SigmaService::process(std::vector<dto::EventDto> batch) {
    std::vector<dto::EventDto> alerts;
    for (const dto::EventDto& event : batch) {
        // isProcess later picks the factory. An event with any other label is dropped untested.
        const bool isProcess = event.message == dto::PROCESSCREATIONLABEL;
        if (!isProcess && event.message != dto::NETWORKCONNECTIONLABEL) {
            continue;
        }
        // An index loop, because the index also selects the rule's flag and names it in the
        // report.
        for (std::size_t r = 0; r < m_rules.size(); ++r) {
            const Sigma& rule = m_rules[r];
            // One (event, rule) pair must never cost the batch or the agent.
            try {
                if (rule.applyRule(event)) {
                    alerts.push_back(isProcess ? SigmaEventFactory::CreateSigmaEventFromProcessCreation(event, rule)
                                               : SigmaEventFactory::CreateSigmaEventFromNetworkConnection(event, rule));
                }
            } catch (const std::exception& e) {
                // For example, if rule 3 throws on events 1 and 5, both pairs count as no match,
                // but only the first failure reaches the reporter.
                reportRuleFailure(r, e);
            }
        }
    }
    return alerts;
}

void SigmaService::reportRuleFailure(std::size_t rule, const std::exception& error) {
    if (m_reported[rule]) {
        return;
    }
    // The flag is set before the message is built, so the rule is not reported again even if
    // building it throws.
    m_reported[rule] = true;
    const Rule summary = m_rules[rule].emitRule();
    // The report key is the rule's position in load order.
    qnova_lib::reporter().report("sigma rule " + std::to_string(rule),
                                 "Sigma rule \"" + summary.title + "\" (" + summary.id +
                                     ") cannot be tested and does not match: " + error.what());
}

}  // namespace qnova_sigma
