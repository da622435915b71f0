/*
 * Turns a process-path event into an aggregation key and gives the equality and hash the
 * aggregator's unordered_map needs. Equality walks both paths position by position: labels first,
 * then node fields through sameNode. The hash XORs the hashes of the same fields, so keys that
 * compare equal always hash equal. A traffic node's community id plays no part in either.
 */
#include "qnova/agg/GraphKeyL1.h"

#include <stdexcept>
#include <variant>

namespace qnova_agg {

namespace {

// Nodes whose label and alternative disagree break the event invariant; they
// are compared as whole values so that such a path never equals a sound one,
// and contribute nothing to the hash, which keeps equal keys at equal hashes.
bool sameNode(const std::string& label, const GraphNodeDto::Node& a, const GraphNodeDto::Node& b) {
    if (label == GraphNodeDto::PROCESSNODELABEL) {
        const auto* pa = std::get_if<ProcessNodeDto::ProcessNode>(&a);
        const auto* pb = std::get_if<ProcessNodeDto::ProcessNode>(&b);
        if (pa != nullptr && pb != nullptr) {
            return pa->executable == pb->executable;
        }
        // With a mismatched alternative, whole-value comparison keeps an unsound node from
        // equalling a sound one, and the hash adds nothing for it.
        return a == b;
    }
    if (label == GraphNodeDto::TRAFFICNODELABEL) {
        const auto* ta = std::get_if<TrafficNodeDto::TrafficNode>(&a);
        const auto* tb = std::get_if<TrafficNodeDto::TrafficNode>(&b);
        if (ta != nullptr && tb != nullptr) {
            return ta->sourceIp == tb->sourceIp && ta->sourcePort == tb->sourcePort &&
                   ta->destinationIp == tb->destinationIp && ta->destinationPort == tb->destinationPort &&
                   ta->protocol == tb->protocol && ta->direction == tb->direction;
        }
        return a == b;
    }
    // Labels are already equal, as checked in operator==, so nodes under any other label never
    // make two paths differ.
    return true;
}

}  // namespace

GraphKeyL1::GraphKeyL1(const std::shared_ptr<dto::EventDto>& event) {
    // Checked before std::get, so a wrong kind raises invalid_argument rather than
    // bad_variant_access.
    if (event->message != dto::GRAPHLABEL) {
        throw std::invalid_argument("Entry must be of type GraphNode");
    }
    // The path is copied, so the key outlives the shared event.
    path = std::get<GraphNodeDto::GraphNode>(event->payload).path;
}

bool GraphKeyL1::operator==(const GraphKeyL1& other) const {
    // A length mismatch ends the comparison before any node is read.
    if (path.size() != other.path.size()) {
        return false;
    }
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i].first != other.path[i].first) {
            return false;
        }
        if (!sameNode(path[i].first, path[i].second, other.path[i].second)) {
            return false;
        }
    }
    return true;
}

std::shared_ptr<dto::EventDto> GraphKeyL1::maskValues(std::shared_ptr<dto::EventDto> event) const {
    // A fresh copy, so the service can write the count into it without touching the event the
    // window holds.
    return std::make_shared<dto::EventDto>(*event);
}

std::size_t GraphKeyL1::hashValue() const {
    const std::hash<std::string> h;
    std::size_t value = 0;
    // XOR ignores order: a reordered path lands in the same bucket but stays a different key under
    // operator==.
    for (const auto& [label, node] : path) {
        if (label == GraphNodeDto::PROCESSNODELABEL) {
            if (const auto* process = std::get_if<ProcessNodeDto::ProcessNode>(&node)) {
                value ^= h(process->executable);
            }
        } else if (label == GraphNodeDto::TRAFFICNODELABEL) {
            if (const auto* traffic = std::get_if<TrafficNodeDto::TrafficNode>(&node)) {
                // Ports widen with their sign, as the signed values they are.
                value ^= h(traffic->sourceIp) ^ h(traffic->destinationIp) ^ h(traffic->direction) ^
                         h(traffic->protocol) ^ static_cast<std::size_t>(traffic->sourcePort) ^
                         static_cast<std::size_t>(traffic->destinationPort);
            }
        }
    }
    return value;
}

}  // namespace qnova_agg
