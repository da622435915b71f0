#include "qnova/audit/linux/AuditService.h"

namespace qnova_audit {

AuditService::AuditService(std::unique_ptr<IEventListener> listener, std::unique_ptr<IEventExporter> exporter)
    : IService(std::move(listener), std::move(exporter)) {}

AuditService::~AuditService() {
    waitThreadComplete();
}

std::vector<dto::EventDto> AuditService::process(std::vector<dto::EventDto> batch) {
    return batch;
}

}  // namespace qnova_audit
