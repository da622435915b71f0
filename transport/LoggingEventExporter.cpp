/*
 * Turns each batch into lines of compact JSON for the shared Logger. Each event is stamped by the
 * store first, and the lines of a batch go in a single writeLines call, so the log writes them in
 * runs rather than one line at a time.
 */
#include "transport/LoggingEventExporter.h"

#include <string>

#include "dto/EventWriter.h"

LoggingEventExporter::LoggingEventExporter(std::shared_ptr<Logger> logger, QnovaStore store)
    : m_logger(std::move(logger)), m_store(std::move(store)) {}

void LoggingEventExporter::exportData(std::vector<dto::EventDto> batch) {
    std::vector<std::string> lines;
    lines.reserve(batch.size());
    for (dto::EventDto& event : batch) {
        m_store.stamp(event);
        lines.push_back(dto::EventWriter::compact(event));
    }
    m_logger->writeLines(std::move(lines));
}

void LoggingEventExporter::exportCompact(CompactBatch& batch) {
    std::vector<std::string> lines;
    lines.reserve(batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
        dto::EventDto stamped = batch.events()[i];
        m_store.stamp(stamped);
        // An event the stamp left unchanged reuses the batch's shared document; only a changed one
        // gets a document written for it.
        lines.push_back(stamped == batch.events()[i] ? batch.documents(i + 1)[i] : batch.documentOf(i, stamped));
    }
    m_logger->writeLines(std::move(lines));
}
