#pragma once
// Service of the "aggregation" section: lets the first events of every
// repeated process creation, network flow and process path through, holds the
// rest back and, once per timer window, sends one aggregate per repeated key
// with the number of events it stands for. Other kinds are dropped. Built on
// the start-up thread; process() runs on the service's own thread only.

#include <memory>
#include <vector>

#include "dto/EventDto.h"
#include "qnova/agg/IAggregationProtocol.h"
#include "runtime/IService.h"
#include "runtime/ITimer.h"

namespace qnova_agg {

class AggregationService : public IService<dto::EventDto, dto::EventDto> {
public:
    using Aggregator = std::unique_ptr<IAggregationProtocol<dto::EventDto>>;

    AggregationService(std::unique_ptr<IEventListener> listener, std::unique_ptr<IEventExporter> exporter,
                       Aggregator processCreationAggregator, Aggregator networkConnectionAggregator,
                       Aggregator graphAggregator, std::unique_ptr<ITimer> timer);
    ~AggregationService();

    // The window's aggregates when the timer fired before this batch, then the
    // events of this batch that pass, in input order.
    std::vector<dto::EventDto> process(std::vector<dto::EventDto> batch) override;

private:
    void exportAggregatedProcessCreationData(std::vector<dto::EventDto>& output);
    void exportAggregatedNetworkConnectionData(std::vector<dto::EventDto>& output);
    void exportGraphData(std::vector<dto::EventDto>& output);
    void emitAndAggregateData(std::vector<dto::EventDto>& input, std::vector<dto::EventDto>& output);

    Aggregator processCreationAggregator;
    Aggregator networkConnectionAggregator;  // its coarse level is registered with it
    Aggregator graphAggregator;
    std::unique_ptr<ITimer> timer;
};

}  // namespace qnova_agg
