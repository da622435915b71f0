#include "qnova/agg/AggregationService.h"

#include <string>
#include <variant>

#include "qnova/lib/utils/Diagnostics.h"

namespace qnova_agg {

namespace {

// The aggregators' own argument, handed on to the coarser levels unread.
constexpr int EMIT_LIMIT = 10000;

void emitInto(IAggregationProtocol<dto::EventDto>& aggregator, std::vector<dto::EventDto>& output) {
    std::vector<IAggregated> aggregates;
    aggregator.emitAggregatedEntries(aggregates, EMIT_LIMIT, true, true);
    for (IAggregated& aggregate : aggregates) {
        // The masked copy is the aggregator's fresh event: writing the count
        // into it leaves the event held in the window untouched.
        aggregate.entry->count = static_cast<std::uint32_t>(aggregate.count);
        output.push_back(*aggregate.entry);
    }
}

// A key can only be built from the payload its message names; an event that
// breaks that invariant is skipped alone instead of costing the whole batch.
template <typename Payload>
bool carries(const dto::EventDto& event) {
    if (std::holds_alternative<Payload>(event.payload)) {
        return true;
    }
    qnova_lib::reporter().report("AggregationService.payload",
                                 "AggregationService: skipped a \"" + event.message +
                                     "\" event whose payload is of another kind");
    return false;
}

}  // namespace

AggregationService::AggregationService(std::unique_ptr<IEventListener> listener,
                                       std::unique_ptr<IEventExporter> exporter,
                                       Aggregator processCreationAggregator,
                                       Aggregator networkConnectionAggregator, Aggregator graphAggregator,
                                       std::unique_ptr<ITimer> timer)
    : IService(std::move(listener), std::move(exporter), "qnova-agg"),
      processCreationAggregator(std::move(processCreationAggregator)),
      networkConnectionAggregator(std::move(networkConnectionAggregator)),
      graphAggregator(std::move(graphAggregator)),
      timer(std::move(timer)) {}

AggregationService::~AggregationService() {
    // The loop uses the aggregators and the timer: it must be gone before they are.
    waitThreadComplete();
}

std::vector<dto::EventDto> AggregationService::process(std::vector<dto::EventDto> batch) {
    std::vector<dto::EventDto> output;
    // Asked before the batch is counted: the batch that ends a window belongs to the next one.
    if (timer->timeOverLimit()) {
        exportAggregatedProcessCreationData(output);
        exportAggregatedNetworkConnectionData(output);
        exportGraphData(output);
    }
    emitAndAggregateData(batch, output);
    return output;
}

void AggregationService::exportAggregatedProcessCreationData(std::vector<dto::EventDto>& output) {
    emitInto(*processCreationAggregator, output);
}

void AggregationService::exportAggregatedNetworkConnectionData(std::vector<dto::EventDto>& output) {
    emitInto(*networkConnectionAggregator, output);
}

void AggregationService::exportGraphData(std::vector<dto::EventDto>& output) {
    emitInto(*graphAggregator, output);
}

void AggregationService::emitAndAggregateData(std::vector<dto::EventDto>& input,
                                              std::vector<dto::EventDto>& output) {
    for (dto::EventDto& event : input) {
        IAggregationProtocol<dto::EventDto>* aggregator = nullptr;
        if (event.message == dto::PROCESSCREATIONLABEL) {
            if (carries<ProcessCreationDto::ProcessCreation>(event)) {
                aggregator = processCreationAggregator.get();
            }
        } else if (event.message == dto::NETWORKCONNECTIONLABEL) {
            if (carries<NetworkConnectionDto::NetworkConnection>(event)) {
                aggregator = networkConnectionAggregator.get();
            }
        } else if (event.message == dto::GRAPHLABEL) {
            if (carries<GraphNodeDto::GraphNode>(event)) {
                aggregator = graphAggregator.get();
            }
        }
        if (aggregator == nullptr) {
            continue;
        }
        // The aggregator keeps copies of its own, so the shared event can move on unchanged.
        auto shared = std::make_shared<dto::EventDto>(std::move(event));
        if (aggregator->shouldEntryBeEmitted(shared)) {
            output.push_back(std::move(*shared));
        }
    }
}

}  // namespace qnova_agg
