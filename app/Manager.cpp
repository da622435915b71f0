#include "app/Manager.h"

#include <unistd.h>

#include "qnova/lib/utils/Diagnostics.h"

Manager::Manager(std::unique_ptr<qnova_audit::AuditService> auditService,
                 std::unique_ptr<qnova_agg::AggregationService> aggregationService,
                 std::unique_ptr<qnova_prov::ProvenanceService> provenanceService, OptionalServices services)
    : m_auditService(std::move(auditService)),
      m_aggregationService(std::move(aggregationService)),
      m_provenanceService(std::move(provenanceService)),
      m_services(std::move(services)) {}

void Manager::start() {
    std::vector<IService<dto::EventDto, dto::EventDto>*> order{m_auditService.get(), m_provenanceService.get(),
                                                                m_aggregationService.get()};
    for (const auto& service : m_services) {
        order.push_back(service.get());
    }
    try {
        for (auto* service : order) {
            service->startThread();
        }
    } catch (const std::exception& e) {
        // The audit thread may already wait in the kernel's ring buffer, where
        // no flag reaches it, so unwinding would hang in its join; the threads
        // that did start must not go on either. End the process here, with the
        // reason: no service is left running without the others.
        qnova_lib::reporter().report("startup", std::string("Failed to start a service thread: ") + e.what());
        ::_exit(1);
    }
}
