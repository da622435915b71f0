#pragma once
// An exporter together with the claims on the files it writes: the claims are
// released only after the exporter (and so its files) is gone. Built by the
// exporter factory; called by the one thread of the owning service.

#include <memory>
#include <vector>

#include "runtime/OutputClaim.h"
#include "transport/IEventExporter.h"

class ClaimedEventExporter : public IEventExporter {
public:
    ClaimedEventExporter(std::vector<OutputClaim> claims, std::unique_ptr<IEventExporter> exporter);

    void exportData(std::vector<dto::EventDto> batch) override;

private:
    std::vector<OutputClaim> m_claims;            // declared first: released last
    std::unique_ptr<IEventExporter> m_exporter;
};
