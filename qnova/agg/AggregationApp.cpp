#include "qnova/agg/AggregationApp.h"

#include "qnova/agg/AdaptiveAggregator.h"
#include "qnova/agg/GraphKeyL1.h"
#include "qnova/agg/ProcessCreationKeyL1.h"
#include "qnova/agg/SimpleNetworkFlowKeyL1.h"
#include "qnova/agg/SimpleNetworkFlowKeyL2.h"
#include "runtime/TimerUtil.h"
#include "runtime/TransportFactory.h"

namespace qnova_agg {

std::unique_ptr<AggregationService> initAggregationApp(config::Config config, const std::shared_ptr<UDPSocketSenders>& senders) {
    // Refused before anything is built: a service must never run through an
    // empty listener or exporter.
    requireServiceTransports(config, true);
    auto listener = getListenerFromConfig(config, senders);
    auto exporter = getExporterFromConfig(config, senders);
    // The first window starts now, while the service is being built.
    auto timer = std::make_unique<TimerUtil>(getTimerSecondsFromConfig(config));

    auto processCreation = std::make_unique<AdaptiveAggregator<ProcessCreationKeyL1, dto::EventDto>>();
    processCreation->threshold = 3;

    auto fineFlows = std::make_unique<AdaptiveAggregator<SimpleNetworkFlowKeyL1, dto::EventDto>>();
    fineFlows->threshold = 2;
    // Held only by the fine level once registered.
    auto coarseFlows = std::make_shared<AdaptiveAggregator<SimpleNetworkFlowKeyL2, dto::EventDto>>();
    coarseFlows->threshold = 4;
    fineFlows->registerHigherLevelAggregator(std::move(coarseFlows));

    auto graph = std::make_unique<AdaptiveAggregator<GraphKeyL1, dto::EventDto>>();
    graph->threshold = 2;

    return std::make_unique<AggregationService>(std::move(listener), std::move(exporter), std::move(processCreation),
                                                std::move(fineFlows), std::move(graph), std::move(timer));
}

}  // namespace qnova_agg
