#pragma once
// One aggregate (or one counted key) handed from an aggregator to the
// aggregation service: the event that stands for the key and how many events
// it stands for. A counted key whose events still pass holds no event, since
// none is read before the key's threshold. Plain value; lives on the
// aggregation service's thread.

#include <cstdint>
#include <memory>

#include "dto/EventDto.h"

struct IAggregated {
    IAggregated() = default;
    IAggregated(std::shared_ptr<dto::EventDto> entry, std::int32_t count)
        : entry(std::move(entry)), count(count) {}

    std::shared_ptr<dto::EventDto> entry;
    std::int32_t count = 0;
};
