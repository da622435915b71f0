#include "transport/LoggingEventExporter.h"

#include <string>

#include "dto/EventWriter.h"

LoggingEventExporter::LoggingEventExporter(std::shared_ptr<Logger> logger, QnovaStore store)
    : m_logger(std::move(logger)), m_store(std::move(store)) {}

void LoggingEventExporter::exportData(std::vector<dto::EventDto> batch) {
    std::vector<std::string> lines;
    lines.reserve(batch.size());
    for (const dto::EventDto& event : m_store.applyStoreToEvent(std::move(batch))) {
        lines.push_back(dto::EventWriter::compact(event));
    }
    m_logger->writeLines(std::move(lines));
}
