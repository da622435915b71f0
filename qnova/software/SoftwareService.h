#pragma once
// The installed-software service: passes its listener's package events
// unchanged to its exporter, on its own thread.

#include <memory>
#include <vector>

#include "runtime/IService.h"

namespace qnova_software {

class SoftwareService : public IService<dto::EventDto, dto::EventDto> {
public:
    SoftwareService(std::unique_ptr<IEventListener> listener, std::unique_ptr<IEventExporter> exporter);
    ~SoftwareService();

    std::vector<dto::EventDto> process(std::vector<dto::EventDto> batch) override;
};

}  // namespace qnova_software
