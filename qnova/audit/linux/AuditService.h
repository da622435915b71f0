#pragma once
// The kernel-probe collector (configuration section "os"): its listener reads
// the eBPF ring buffer and the batch goes to its exporter unchanged. Runs on
// its own service thread; the start-up code owns it.

#include <memory>
#include <vector>

#include "config/Config.h"
#include "dto/EventDto.h"
#include "runtime/IService.h"
#include "transport/IEventExporter.h"
#include "transport/IEventListener.h"
#include "transport/UDPSocketSenders.h"

namespace qnova_audit {

class AuditService : public IService<dto::EventDto, dto::EventDto> {
public:
    AuditService(std::unique_ptr<IEventListener> listener, std::unique_ptr<IEventExporter> exporter);
    // Joins the service thread before the base goes (blocks until stop()).
    ~AuditService();

    std::vector<dto::EventDto> process(std::vector<dto::EventDto> batch) override;
};

// Builds the "os" section's service: checks the section, builds its exporter,
// then loads and attaches the probes (which installs the SIGINT/SIGTERM
// handlers and takes the single-instance lock) and wraps them in the
// ring-buffer listener. Throws what those steps throw.
std::unique_ptr<AuditService> initAuditApp(config::Config config, const std::shared_ptr<UDPSocketSenders>& senders);

// A ring-buffer listener over a newly loaded LinuxBpfManager.
std::unique_ptr<IEventListener> getEventListener();

}  // namespace qnova_audit
