#pragma once
// Aggregation key of "Process_Creation" events: the same program started by
// the same parent program with the same arguments is one repeated occurrence.
// Built per event on the aggregation service's thread.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qnova/agg/IAggregationKeyProtocol.h"

namespace qnova_agg {

class ProcessCreationKeyL1 : public IAggregationKeyProtocol {
public:
    // std::invalid_argument for an event of another kind; std::bad_variant_access
    // when the payload is not the one the message names.
    explicit ProcessCreationKeyL1(const std::shared_ptr<dto::EventDto>& event);

    bool operator==(const ProcessCreationKeyL1& other) const;
    // Nothing is masked: the copy is returned unchanged.
    std::shared_ptr<dto::EventDto> maskValues(std::shared_ptr<dto::EventDto> event) const override;
    std::size_t hashValue() const override;

    std::string executable;
    std::string parentExecutable;
    std::vector<std::string> args;
};

}  // namespace qnova_agg

template <>
struct std::hash<qnova_agg::ProcessCreationKeyL1> {
    std::size_t operator()(const qnova_agg::ProcessCreationKeyL1& key) const { return key.hashValue(); }
};
