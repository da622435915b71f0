#pragma once
// The heap an aggregator's copy of an event holds, for the aggregators' byte
// budget. Covers the payloads an aggregator is given (process creation,
// network connection, process path) and the analysis payloads they may carry;
// pure, any thread.

#include <cstddef>

#include "dto/EventDto.h"

namespace qnova_agg {

class EventFootprint {
public:
    // The event object as make_shared allocates it, and every text and list behind it.
    static std::size_t of(const dto::EventDto& event);
    // The texts and lists behind the event only: an upper bound of what a key
    // copied from it holds beyond the key object.
    static std::size_t behind(const dto::EventDto& event);
};

}  // namespace qnova_agg
