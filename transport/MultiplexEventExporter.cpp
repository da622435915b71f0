/*
 * Fans each batch out to the member exporters in configuration order. exportData wraps the batch
 * once in a CompactBatch and passes it through exportCompact, so every member is handed the same
 * CompactBatch object. Only std::exception is caught per member, so the loop goes on after a
 * member fails.
 */
#include "transport/MultiplexEventExporter.h"

#include <cstdint>
#include <exception>
#include <string>

#include "qnova/lib/utils/Diagnostics.h"

MultiplexEventExporter::MultiplexEventExporter(std::vector<std::shared_ptr<IEventExporter>> exporters)
    : m_exporters(std::move(exporters)) {}

void MultiplexEventExporter::exportData(std::vector<dto::EventDto> batch) {
    // Built once here, so the members that reuse its documents share one copy.
    CompactBatch compact(batch);
    exportCompact(compact);
}

void MultiplexEventExporter::exportCompact(CompactBatch& batch) {
    for (std::size_t i = 0; i < m_exporters.size(); ++i) {
        try {
            // Members are called one after another on this thread, so each sees the batch as the
            // previous ones left it.
            m_exporters[i]->exportCompact(batch);
        } catch (const std::exception& e) {
            // Keyed by exporter and member: one failing sink must not mute another.
            const std::string key = "multiplex " + std::to_string(reinterpret_cast<std::uintptr_t>(this)) +
                                    " member " + std::to_string(i);
            qnova_lib::reporter().report(key, "MultiplexEventExporter: member " + std::to_string(i) +
                                                  " failed, batch lost for it: " + e.what());
        }
    }
}
