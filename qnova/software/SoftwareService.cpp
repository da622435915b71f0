#include "qnova/software/SoftwareService.h"

namespace qnova_software {

SoftwareService::SoftwareService(std::unique_ptr<IEventListener> listener, std::unique_ptr<IEventExporter> exporter)
    : IService(std::move(listener), std::move(exporter), "qnova-software") {}

SoftwareService::~SoftwareService() {
    // The loop calls process() on this object: it must end before we are gone.
    waitThreadComplete();
}

std::vector<dto::EventDto> SoftwareService::process(std::vector<dto::EventDto> batch) {
    return batch;
}

}  // namespace qnova_software
