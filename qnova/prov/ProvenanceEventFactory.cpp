/*
 * Builds the provenance service's output events from one input event and its ancestor chain. Each
 * creator starts its output from dto::derivedFrom of the input, then sets the message and payload.
 * processOf and connectionOf pull the expected payload out of the event's variant or throw. pathOf
 * turns the chain into process nodes, and each graph creator appends one final node. The
 * provenance creators move the payload and chain out, so a caller needing the same input for its
 * graph path must build that path first.
 */
#include "qnova/prov/ProvenanceEventFactory.h"

#include <stdexcept>
#include <utility>
#include <variant>

namespace qnova_prov {

namespace {

// Set as the analysis name on both provenance events, not on graph paths.
const std::string PROVENANCELABEL = "Provenance_Data";

// For a const event or one whose payload is moved on.
template <typename Event>
auto& processOf(Event& event) {
    // get_if yields null when the variant holds another alternative, which is turned into
    // std::invalid_argument rather than a crash.
    auto* process = std::get_if<ProcessCreationDto::ProcessCreation>(&event.payload);
    if (process == nullptr) {
        throw std::invalid_argument("Entry must be of type ProcessCreation");
    }
    return *process;
}

template <typename Event>
auto& connectionOf(Event& event) {
    auto* connection = std::get_if<NetworkConnectionDto::NetworkConnection>(&event.payload);
    if (connection == nullptr) {
        throw std::invalid_argument("Entry must be of type NetworkConnection");
    }
    return *connection;
}

// One slot more than the chain because every caller appends the final node, so a 3-ancestor chain
// reserves and ends with 4 path entries.
GraphNodeDto::GraphNode pathOf(const ProvenanceEventFactory::Chain& chain) {
    GraphNodeDto::GraphNode graph;
    graph.path.reserve(chain.size() + 1);
    for (const auto& ancestor : chain) {
        graph.path.emplace_back(GraphNodeDto::PROCESSNODELABEL, ProcessNodeDto::ProcessNode{ancestor.second});
    }
    return graph;
}

}  // namespace

dto::EventDto ProvenanceEventFactory::CreateProvEventFromProcess(dto::EventDto event, Chain chain) {
    dto::EventDto out = dto::derivedFrom(event);
    out.message = dto::PROCESSCREATIONLABEL;
    out.analysis = PROVENANCELABEL;
    // Moves the payload out of the by-value copy: after this the event passed in holds an emptied
    // payload.
    out.payload = std::move(processOf(event));
    out.analysisPayload = ProvenanceDto::Provenance{std::move(chain)};
    return out;
}

dto::EventDto ProvenanceEventFactory::CreateGraphPathFromProcess(const dto::EventDto& event, const Chain& chain) {
    const auto& process = processOf(event);
    dto::EventDto out = dto::derivedFrom(event);
    out.message = dto::GRAPHLABEL;
    GraphNodeDto::GraphNode graph = pathOf(chain);
    // The new process itself ends the path, since the chain it is given lists only its ancestors.
    graph.path.emplace_back(GraphNodeDto::PROCESSNODELABEL, ProcessNodeDto::ProcessNode{process.executable});
    out.payload = std::move(graph);
    return out;
}

dto::EventDto ProvenanceEventFactory::CreateProvEventFromNetwork(dto::EventDto event, Chain chain) {
    dto::EventDto out = dto::derivedFrom(event);
    out.message = dto::NETWORKCONNECTIONLABEL;
    out.analysis = PROVENANCELABEL;
    out.payload = std::move(connectionOf(event));
    out.analysisPayload = ProvenanceDto::Provenance{std::move(chain)};
    return out;
}

dto::EventDto ProvenanceEventFactory::CreateGraphPathFromNetwork(const dto::EventDto& event, const Chain& chain) {
    const auto& connection = connectionOf(event);
    dto::EventDto out = dto::derivedFrom(event);
    out.message = dto::GRAPHLABEL;
    GraphNodeDto::GraphNode graph = pathOf(chain);
    TrafficNodeDto::TrafficNode traffic;
    traffic.sourceIp = connection.sourceIp;
    traffic.sourcePort = connection.sourcePort;
    traffic.destinationIp = connection.destinationIp;
    traffic.destinationPort = connection.destinationPort;
    // The connection's transport becomes the traffic node's protocol.
    traffic.protocol = connection.transport;
    traffic.communityId = connection.communityId;
    traffic.direction = connection.direction;
    graph.path.emplace_back(GraphNodeDto::TRAFFICNODELABEL, std::move(traffic));
    out.payload = std::move(graph);
    return out;
}

}  // namespace qnova_prov
