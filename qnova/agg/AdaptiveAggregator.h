#pragma once
// Counts events per key within a window: the first threshold - 1 events of a
// key pass, later ones are held back and summed up in one aggregate when the
// window is emitted. A key not yet seen is admitted only when every coarser
// level lets the event pass; otherwise the coarser level absorbs it. Owned by
// the aggregation service (or shared by the finer level that registered it);
// used only on that service's thread, without locks.

#include <cstdint>
#include <limits>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qnova/agg/IAggregated.h"
#include "qnova/agg/IAggregationProtocol.h"

namespace qnova_agg {

// Counts of a long window saturate instead of wrapping: a wrapped count would
// turn a flood into a small or negative aggregate.
inline int saturatingAdd(int a, int b) {
    constexpr int max = std::numeric_limits<int>::max();
    if (b > 0 && a > max - b) {
        return max;
    }
    return a + b;
}

template <typename Key, typename T>
class AdaptiveAggregator : public IAggregationProtocol<T> {
public:
    // Set by the service's builder right after construction.
    std::int32_t threshold = 2;

    bool shouldEntryBeEmitted(std::shared_ptr<T> entry) override {
        Key key(entry);
        auto found = entries.find(key);
        if (found != entries.end()) {
            IAggregated& counted = found->second;
            counted.count = saturatingAdd(counted.count, 1);
            if (counted.count < threshold) {
                return true;
            }
            if (counted.count == threshold) {
                // The first event held back stands for the key in the aggregate.
                counted.entry = std::make_shared<T>(*entry);
            }
            return false;
        }
        // Every higher level is asked, also after one refused, so each of them
        // counts the event.
        bool admit = true;
        for (const auto& higher : higherLevelAggregators) {
            if (!higher->shouldEntryBeEmitted(entry)) {
                admit = false;
            }
        }
        if (!admit) {
            // Not inserted here: the next event of this key asks the higher levels again.
            return false;
        }
        entries.emplace(std::move(key), IAggregated(std::make_shared<T>(*entry), 1));
        return true;
    }

    std::pair<int, int> emitAggregatedEntries(std::vector<IAggregated>& out, int limit, bool clear,
                                              bool propagate) override {
        int aggregates = 0;
        int total = 0;
        for (const auto& [key, counted] : entries) {
            if (counted.count < threshold) {
                continue;  // every event of the key has passed already
            }
            const int heldBack = counted.count - threshold + 1;
            out.emplace_back(key.maskValues(counted.entry), heldBack);
            aggregates = saturatingAdd(aggregates, 1);
            total = saturatingAdd(total, heldBack);
        }
        for (const auto& higher : higherLevelAggregators) {
            const auto [higherAggregates, higherTotal] =
                higher->emitAggregatedEntries(out, limit, propagate, propagate);
            aggregates = saturatingAdd(aggregates, higherAggregates);
            total = saturatingAdd(total, higherTotal);
        }
        if (clear) {
            entries.clear();
        }
        return {aggregates, total};
    }

    void registerHigherLevelAggregator(std::shared_ptr<IAggregationProtocol<T>> aggregator) override {
        higherLevelAggregators.push_back(std::move(aggregator));
    }

private:
    std::vector<std::shared_ptr<IAggregationProtocol<T>>> higherLevelAggregators;
    std::unordered_map<Key, IAggregated> entries;
};

}  // namespace qnova_agg
