#pragma once
// Sink of event batches for a service loop. Called only on its service's thread.

#include <vector>

#include "dto/EventDto.h"

class IEventExporter {
public:
    virtual ~IEventExporter() = default;
    // Delivers the batch; an empty batch is a valid argument.
    virtual void exportData(std::vector<dto::EventDto> batch) = 0;
};
