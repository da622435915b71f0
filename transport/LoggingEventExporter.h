#pragma once
// Exporter of type "logging": stamps every event with the agent's metadata and
// writes it as one line of compact JSON to its rotating event log. Owned and
// called by the one thread of its service.

#include <memory>
#include <vector>

#include "transport/IEventExporter.h"
#include "transport/Logger.h"
#include "transport/QnovaStore.h"

class LoggingEventExporter : public IEventExporter {
public:
    LoggingEventExporter(std::shared_ptr<Logger> logger, QnovaStore store);

    void exportData(std::vector<dto::EventDto> batch) override;
    // A multiplex's batch is shared with its other members and is not this
    // exporter's to stamp: each event is copied, stamped and written in turn,
    // so a batch of long command lines is never held twice, and only the
    // members the stamp changed are written anew (CompactBatch::documentOf).
    void exportCompact(CompactBatch& batch) override;

private:
    std::shared_ptr<Logger> m_logger;
    QnovaStore m_store;
};
