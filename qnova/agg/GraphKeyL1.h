#pragma once
// Aggregation key of process-path ("Graph") events: the whole path, node by
// node. Built per event on the aggregation service's thread.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qnova/agg/IAggregationKeyProtocol.h"

namespace qnova_agg {

class GraphKeyL1 : public IAggregationKeyProtocol {
public:
    // std::invalid_argument for an event of another kind; std::bad_variant_access
    // when the payload is not the one the message names.
    explicit GraphKeyL1(const std::shared_ptr<dto::EventDto>& event);

    // Same length, and position by position the same label with equal fields
    // (a traffic node's community id aside). Two different labels at one
    // position make the paths different.
    bool operator==(const GraphKeyL1& other) const;
    // Nothing is masked: the copy is returned unchanged.
    std::shared_ptr<dto::EventDto> maskValues(std::shared_ptr<dto::EventDto> event) const override;
    std::size_t hashValue() const override;

    std::vector<std::pair<std::string, GraphNodeDto::Node>> path;
};

}  // namespace qnova_agg

template <>
struct std::hash<qnova_agg::GraphKeyL1> {
    std::size_t operator()(const qnova_agg::GraphKeyL1& key) const { return key.hashValue(); }
};
