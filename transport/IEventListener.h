#pragma once
// Source of event batches for a service loop. Called only on its service's thread.

#include <vector>

#include "dto/EventDto.h"

class IEventListener {
public:
    virtual ~IEventListener() = default;
    // The next batch; may block, and its blocking sets the pace of the loop.
    // An empty batch is a valid answer.
    virtual std::vector<dto::EventDto> getLogs() = 0;
};
