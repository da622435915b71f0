/*
 * Estimates the heap bytes an event copy holds, for the aggregators' byte budget. Each string
 * counts as HeapFootprint::of gives it, and each vector counts as one chunk of its capacity plus
 * the strings inside it. The payload and analysis-payload variants are walked alternative by
 * alternative. of adds the block make_shared allocates, while behind leaves it out. Alternatives
 * not handled below count zero.
 */
#include "qnova/agg/EventFootprint.h"

#include <initializer_list>
#include <variant>

#include "qnova/lib/utils/HeapFootprint.h"

namespace qnova_agg {

namespace {

using qnova_lib::HeapFootprint;

// Pointers let the callers list fields without copying the strings they measure.
std::size_t texts(std::initializer_list<const std::string*> all) {
    std::size_t bytes = 0;
    for (const std::string* text : all) {
        bytes += HeapFootprint::of(*text);
    }
    return bytes;
}

template <typename Element>
std::size_t array(const std::vector<Element>& items) {
    // Capacity, not size, is what the buffer holds: a vector reserved for 8 strings with 2 in it
    // counts 8 slots. With zero capacity there is no buffer, so nothing is counted. Heap held by
    // the elements themselves is added by the callers.
    return items.capacity() == 0 ? 0 : HeapFootprint::chunk(items.capacity() * sizeof(Element));
}

std::size_t payload(const dto::Payload& payload) {
    if (const auto* process = std::get_if<ProcessCreationDto::ProcessCreation>(&payload)) {
        std::size_t bytes = texts({&process->executable, &process->parentExecutable, &process->userName}) +
                            array(process->args);
        // Each argument's own heap, beyond its slot in the array counted above.
        for (const std::string& arg : process->args) {
            bytes += HeapFootprint::of(arg);
        }
        return bytes;
    }
    if (const auto* flow = std::get_if<NetworkConnectionDto::NetworkConnection>(&payload)) {
        return texts({&flow->sourceIp, &flow->destinationIp, &flow->transport, &flow->communityId,
                      &flow->altCommunityId, &flow->application, &flow->direction});
    }
    if (const auto* graph = std::get_if<GraphNodeDto::GraphNode>(&payload)) {
        std::size_t bytes = array(graph->path);
        for (const auto& [label, node] : graph->path) {
            bytes += HeapFootprint::of(label);
            if (const auto* process = std::get_if<ProcessNodeDto::ProcessNode>(&node)) {
                bytes += HeapFootprint::of(process->executable);
            } else if (const auto* traffic = std::get_if<TrafficNodeDto::TrafficNode>(&node)) {
                // The community id is counted here even though the graph key ignores it: the copy
                // still holds it.
                bytes += texts({&traffic->sourceIp, &traffic->destinationIp, &traffic->protocol, &traffic->communityId,
                                &traffic->direction});
            }
        }
        return bytes;
    }
    return 0;  // the status and software kinds never reach an aggregator
}

std::size_t analysis(const dto::AnalysisPayload& payload) {
    if (const auto* provenance = std::get_if<ProvenanceDto::Provenance>(&payload)) {
        // Only the ancestor's string part (second) holds heap beyond the array slot.
        std::size_t bytes = array(provenance->parentProcesses);
        for (const auto& ancestor : provenance->parentProcesses) {
            bytes += HeapFootprint::of(ancestor.second);
        }
        return bytes;
    }
    if (const auto* alert = std::get_if<AlertDto::Alert>(&payload)) {
        return texts({&alert->author, &alert->category, &alert->id, &alert->name, &alert->occurred,
                      &alert->staticLevel});
    }
    return 0;
}

}  // namespace

std::size_t EventFootprint::of(const dto::EventDto& event) {
    // make_shared puts a virtual table pointer and the counts before the object.
    return HeapFootprint::chunk(2 * sizeof(void*) + sizeof(dto::EventDto)) + behind(event);
}

// The event object itself is left out, so a key built from the event's fields stays below this
// figure.
std::size_t EventFootprint::behind(const dto::EventDto& event) {
    return texts({&event.timestamp, &event.message, &event.analysis, &event.tag, &event.ecsVersion, &event.hostname,
                  &event.osType, &event.osVersion, &event.ip, &event.qnovaId}) +
           payload(event.payload) + analysis(event.analysisPayload);
}

}  // namespace qnova_agg
