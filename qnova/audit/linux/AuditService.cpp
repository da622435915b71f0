#include "qnova/audit/linux/AuditService.h"

namespace qnova_audit {

AuditService::AuditService(std::unique_ptr<IEventListener> listener, std::unique_ptr<IEventExporter> exporter)
    // No heap give-back on this thread: mid-burst it held up the drain of
    // the ring, which then refused records. Provenance and aggregation always
    // run beside it and give back for the whole process.
    : IService(std::move(listener), std::move(exporter), "qnova-audit", nullptr) {}

AuditService::~AuditService() {
    waitThreadComplete();
}

std::vector<dto::EventDto> AuditService::process(std::vector<dto::EventDto> batch) {
    return batch;
}

}  // namespace qnova_audit
