#include "qnova/system/SystemService.h"

namespace qnova_system {

SystemService::SystemService(std::unique_ptr<IEventListener> listener, std::unique_ptr<IEventExporter> exporter)
    : IService(std::move(listener), std::move(exporter), "qnova-status") {}

SystemService::~SystemService() {
    // The loop calls process() on this object: it must end before we are gone.
    waitThreadComplete();
}

std::vector<dto::EventDto> SystemService::process(std::vector<dto::EventDto> batch) {
    return batch;
}

}  // namespace qnova_system
