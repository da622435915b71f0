/*
 * Forwards every batch unchanged to the wrapped exporter; the claims are only held, so they
 * outlive the exporter that writes their files.
 */
#include "runtime/ClaimedEventExporter.h"

ClaimedEventExporter::ClaimedEventExporter(std::vector<OutputClaim> claims,
                                           std::unique_ptr<IEventExporter> exporter)
    : m_claims(std::move(claims)), m_exporter(std::move(exporter)) {}

void ClaimedEventExporter::exportData(std::vector<dto::EventDto> batch) {
    m_exporter->exportData(std::move(batch));
}
