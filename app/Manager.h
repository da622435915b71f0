#pragma once
// Owns the agent's services and starts one thread per service. Lives on the
// start-up thread; its destruction joins the service threads.

#include <memory>
#include <vector>

#include "qnova/agg/AggregationService.h"
#include "qnova/audit/linux/AuditService.h"
#include "qnova/prov/ProvenanceService.h"
#include "runtime/IService.h"

class Manager {
public:
    using OptionalServices = std::vector<std::shared_ptr<IService<dto::EventDto, dto::EventDto>>>;

    Manager(std::unique_ptr<qnova_audit::AuditService> auditService,
            std::unique_ptr<qnova_agg::AggregationService> aggregationService,
            std::unique_ptr<qnova_prov::ProvenanceService> provenanceService, OptionalServices services);

    // Audit first, so the kernel's records are drained from the start; then
    // provenance, aggregation and the optional services in the order built.
    // A thread that cannot be started ends the process with status 1 and the
    // reason on standard error, so the agent is never left half-started.
    void start();

private:
    std::unique_ptr<qnova_audit::AuditService> m_auditService;
    std::unique_ptr<qnova_agg::AggregationService> m_aggregationService;
    std::unique_ptr<qnova_prov::ProvenanceService> m_provenanceService;
    OptionalServices m_services;
};
