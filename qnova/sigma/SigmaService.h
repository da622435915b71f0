#pragma once
// The Sigma rule service: tests every process-creation and network-connection
// event of its listener's batches against the loaded rules and exports one
// alert per match; nothing else passes through. Built on the start-up thread,
// which also loads the rules; afterwards only the service thread runs process().

#include <cstddef>
#include <exception>
#include <memory>
#include <vector>

#include "dto/EventDto.h"
#include "qnova/sigma/ISigmaRuleset.h"
#include "qnova/sigma/Sigma.h"
#include "runtime/IService.h"

namespace qnova_sigma {

class SigmaService : public IService<dto::EventDto, dto::EventDto> {
public:
    // Loads the rules once; the ruleset is not kept.
    SigmaService(std::unique_ptr<IEventListener> listener, std::unique_ptr<IEventExporter> exporter,
                 std::unique_ptr<ISigmaRuleset> ruleset);
    ~SigmaService();

    // Alerts in event order, then rule order. A rule that cannot be tested
    // against an event (a detection value the YAML library cannot convert)
    // does not match it and is reported once; the other pairs go on.
    std::vector<dto::EventDto> process(std::vector<dto::EventDto> batch) override;

private:
    void reportRuleFailure(std::size_t rule, const std::exception& error);

    std::vector<Sigma> m_rules;
    std::vector<bool> m_reported;  // per rule: its failure has been reported
};

}  // namespace qnova_sigma
