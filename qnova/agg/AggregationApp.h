#pragma once
// Builds the aggregation service of the "aggregation" section with the fixed
// thresholds of its aggregators and its own window timer. Called once on the
// start-up thread.

#include <memory>

#include "config/Config.h"
#include "transport/UDPSocketSenders.h"
#include "qnova/agg/AggregationService.h"

namespace qnova_agg {

// Throws std::invalid_argument, naming the section, when it lacks a listener
// or an exporter or names a type that does not exist; nothing is built then.
// Set-up errors of the transports (a port already bound) leave as they come.
std::unique_ptr<AggregationService> initAggregationApp(config::Config config, const std::shared_ptr<UDPSocketSenders>& senders);

}  // namespace qnova_agg
