#pragma once
// Coarse aggregation key of "Network_Connection" events: one source address
// reaching one destination port over one transport, whatever the destination
// address (a scan or a fan-out). Built per event on the aggregation service's thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "qnova/agg/IAggregationKeyProtocol.h"

namespace qnova_agg {

class SimpleNetworkFlowKeyL2 : public IAggregationKeyProtocol {
public:
    // std::invalid_argument for an event of another kind; std::bad_variant_access
    // when the payload is not the one the message names.
    explicit SimpleNetworkFlowKeyL2(const std::shared_ptr<dto::EventDto>& event);

    bool operator==(const SimpleNetworkFlowKeyL2& other) const;
    // The aggregate shows source port -1 and destination "*": it stands for many of both.
    std::shared_ptr<dto::EventDto> maskValues(std::shared_ptr<dto::EventDto> event) const override;
    std::size_t hashValue() const override;

    std::string sourceIp;
    std::uint32_t destinationPort = 0;  // the bits of the payload's signed port
    std::string transport;
};

}  // namespace qnova_agg

template <>
struct std::hash<qnova_agg::SimpleNetworkFlowKeyL2> {
    std::size_t operator()(const qnova_agg::SimpleNetworkFlowKeyL2& key) const { return key.hashValue(); }
};
