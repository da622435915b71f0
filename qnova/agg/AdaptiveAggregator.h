#pragma once
// Counts events per key within a window: the first threshold - 1 events of a
// key pass, later ones are held back and summed up in one aggregate when the
// window is emitted. A key not yet seen is admitted only when every coarser
// level lets the event pass; otherwise the coarser level absorbs it. A window
// holds at most `maxKeys` keys and `maxBytes` of keys and held events: an event
// that does not fit passes on unaggregated, so nothing is lost and what passed
// plus the aggregates' counts is still what was received. Owned by
// the aggregation service (or shared by the finer level that registered it);
// used only on that service's thread, without locks.

#include <cstddef>
#include <cstdint>
#include <string>
#include <limits>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qnova/agg/EventFootprint.h"
#include "qnova/agg/IAggregated.h"
#include "qnova/agg/IAggregationProtocol.h"
#include "qnova/lib/utils/Diagnostics.h"
#include "qnova/lib/utils/HeapFootprint.h"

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
    // 16,384 distinct process keys take about 6 MB; once their events are
    // held back (about 1.5 KB a key), or when events are large, the bytes
    // bound the window first. Four aggregators run in the agent.
    static constexpr std::size_t MAX_KEYS = 16384;
    static constexpr std::size_t MAX_BYTES = std::size_t{16} << 20;

    // Set by the service's builder right after construction.
    std::int32_t threshold = 2;
    std::size_t maxKeys = MAX_KEYS;
    std::size_t maxBytes = MAX_BYTES;
    // Where a window's overflow is reported; tests give one with their own clock.
    qnova_lib::Diagnostics* diagnostics = &qnova_lib::reporter();

    bool shouldEntryBeEmitted(std::shared_ptr<T> entry) override {
        Key key(entry);
        auto found = entries.find(key);
        if (found != entries.end()) {
            IAggregated& counted = found->second;
            const int count = saturatingAdd(counted.count, 1);
            if (count < threshold) {
                counted.count = count;
                return true;
            }
            if (count == threshold) {
                // The first event held back stands for the key in the aggregate.
                const std::size_t bytes = EventFootprint::of(*entry);
                if (!fits(bytes)) {
                    // Left below the threshold: the event passes, and the next
                    // one of the key tries again.
                    overflowed(*entry);
                    return true;
                }
                counted.entry = std::make_shared<T>(*entry);
                m_bytes += bytes;
            }
            counted.count = count;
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
        // Only the key is kept while the key's events pass: the event copy is
        // read only once the threshold (at least 2) is reached.
        const std::size_t bytes = KEY_ENTRY_BYTES + EventFootprint::behind(*entry);
        if (entries.size() >= maxKeys || !fits(bytes)) {
            overflowed(*entry);
            return true;
        }
        entries.emplace(std::move(key), IAggregated(nullptr, 1));
        m_bytes += bytes;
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
            m_bytes = 0;
            reportOverflow();
        }
        return {aggregates, total};
    }

    void registerHigherLevelAggregator(std::shared_ptr<IAggregationProtocol<T>> aggregator) override {
        higherLevelAggregators.push_back(std::move(aggregator));
    }

private:
    // A hash node holding the key object and its count, and about one bucket.
    static constexpr std::size_t KEY_ENTRY_BYTES =
        qnova_lib::HeapFootprint::chunk(2 * sizeof(void*) + sizeof(std::pair<const Key, IAggregated>)) + sizeof(void*);

    bool fits(std::size_t bytes) const { return m_bytes + bytes <= maxBytes; }

    void overflowed(const T& event) {
        ++m_overflow;
        m_overflowLabel = event.message;
    }

    // Once per window, when it ends.
    void reportOverflow() {
        if (m_overflow == 0) {
            return;
        }
        diagnostics->report("AggregationService.overflow." + m_overflowLabel,
                                     "AggregationService: a window was full (" + std::to_string(maxKeys) +
                                         " keys or " + std::to_string(maxBytes) + " bytes per aggregator); " +
                                         std::to_string(m_overflow) + " \"" + m_overflowLabel +
                                         "\" events passed unaggregated");
        m_overflow = 0;
    }

    std::vector<std::shared_ptr<IAggregationProtocol<T>>> higherLevelAggregators;
    std::unordered_map<Key, IAggregated> entries;
    std::size_t m_bytes = 0;  // counted against maxBytes for this window
    std::uint64_t m_overflow = 0;
    std::string m_overflowLabel;
};

}  // namespace qnova_agg
