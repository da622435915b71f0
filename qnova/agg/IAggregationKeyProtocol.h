#pragma once
// What makes two events repetitions of each other at one aggregation level,
// and how the aggregate that stands for them is masked. Keys are values built
// per event on the aggregation service's thread.

#include <cstddef>
#include <memory>

#include "dto/EventDto.h"

class IAggregationKeyProtocol {
public:
    virtual ~IAggregationKeyProtocol() = default;

    // A new event: a copy of `event` with the fields the key does not hold
    // overwritten by placeholders. `event` itself is not changed.
    virtual std::shared_ptr<dto::EventDto> maskValues(std::shared_ptr<dto::EventDto> event) const = 0;

    // Equal keys give equal values.
    virtual std::size_t hashValue() const = 0;
};
