#pragma once
// Exporter of type "multiplex": hands every batch to each member exporter in
// configuration order. Shares ownership of the members; called by the one
// thread of its service.

#include <memory>
#include <vector>

#include "transport/IEventExporter.h"

class MultiplexEventExporter : public IEventExporter {
public:
    explicit MultiplexEventExporter(std::vector<std::shared_ptr<IEventExporter>> exporters);

    // Each member gets a copy of its own, or, if it sends compact documents
    // as they are, the documents written once for all members. A member that
    // throws is reported (rate-limited) and the batch still goes to the
    // members after it.
    void exportData(std::vector<dto::EventDto> batch) override;
    void exportCompact(CompactBatch& batch) override;

private:
    std::vector<std::shared_ptr<IEventExporter>> m_exporters;
};
