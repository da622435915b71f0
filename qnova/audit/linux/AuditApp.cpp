// Factories of the audit service, apart from the service class so that code
// using only the class does not pull in the transport factory.

#include "qnova/audit/linux/AuditService.h"
#include "qnova/audit/linux/LinuxBpfEventListener.h"
#include "qnova/audit/linux/LinuxBpfManager.h"
#include "runtime/TransportFactory.h"

namespace qnova_audit {

std::unique_ptr<IEventListener> getEventListener() {
    return std::make_unique<LinuxBpfEventListener>(std::make_unique<LinuxBpfManager>());
}

std::unique_ptr<AuditService> initAuditApp(config::Config config, const std::shared_ptr<UDPSocketSenders>& senders) {
    requireServiceTransports(config, false);
    // The exporter comes first: a bad section fails before any probe is loaded.
    std::unique_ptr<IEventExporter> exporter = getExporterFromConfig(config, senders);
    std::unique_ptr<IEventListener> listener = getEventListener();
    return std::make_unique<AuditService>(std::move(listener), std::move(exporter));
}

}  // namespace qnova_audit
