#pragma once
// The system-status service: passes its listener's status events unchanged to
// its exporter, on its own thread.

#include <memory>
#include <vector>

#include "runtime/IService.h"

namespace qnova_system {

class SystemService : public IService<dto::EventDto, dto::EventDto> {
public:
    SystemService(std::unique_ptr<IEventListener> listener, std::unique_ptr<IEventExporter> exporter);
    ~SystemService();

    std::vector<dto::EventDto> process(std::vector<dto::EventDto> batch) override;
};

}  // namespace qnova_system
