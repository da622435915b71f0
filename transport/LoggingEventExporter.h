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

private:
    std::shared_ptr<Logger> m_logger;
    QnovaStore m_store;
};
