#pragma once
// Sink of event batches for a service loop. Called only on its service's thread.

#include <vector>

#include "dto/EventDto.h"
#include "transport/CompactBatch.h"

class IEventExporter {
public:
    virtual ~IEventExporter() = default;
    // Delivers the batch; an empty batch is a valid argument.
    virtual void exportData(std::vector<dto::EventDto> batch) = 0;
    // Delivers `batch.events()`, whose compact documents `batch` writes at
    // most once for all the exporters it is handed to. An exporter that sends
    // those documents as they are takes them from there; any other delivers
    // a copy of the events through exportData, as it always has.
    virtual void exportCompact(CompactBatch& batch) { exportData(batch.events()); }
};
