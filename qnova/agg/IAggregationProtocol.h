#pragma once
// An aggregator: decides per event whether it passes now or is held back and
// counted, and at the end of a window hands over what it held back. Owned by
// the aggregation service (coarser levels shared by the finer ones that
// registered them); used only on that service's thread.

#include <memory>
#include <utility>
#include <vector>

#include "qnova/agg/IAggregated.h"

template <typename T>
class IAggregationProtocol {
public:
    virtual ~IAggregationProtocol() = default;

    // True when the caller passes `entry` on now; false when it was held back.
    // The aggregator keeps copies, never the caller's object.
    virtual bool shouldEntryBeEmitted(std::shared_ptr<T> entry) = 0;

    // Appends this aggregator's aggregates, then those of its higher levels,
    // and returns (aggregates appended, sum of their counts) over all of them.
    // `limit` is only handed on; `propagate` becomes both flags of the higher levels.
    virtual std::pair<int, int> emitAggregatedEntries(std::vector<IAggregated>& out, int limit, bool clear,
                                                      bool propagate) = 0;

    virtual void registerHigherLevelAggregator(std::shared_ptr<IAggregationProtocol<T>> aggregator) = 0;
};
