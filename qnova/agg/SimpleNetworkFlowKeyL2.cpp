/*
 * Coarse aggregation key of network-connection events that leaves out the destination address, so
 * a source reaching one port over one transport at many addresses gives one key. hashValue
 * combines exactly the three fields operator== compares.
 */
#include "qnova/agg/SimpleNetworkFlowKeyL2.h"

#include <stdexcept>
#include <variant>

namespace qnova_agg {

SimpleNetworkFlowKeyL2::SimpleNetworkFlowKeyL2(const std::shared_ptr<dto::EventDto>& event) {
    if (event->message != dto::NETWORKCONNECTIONLABEL) {
        throw std::invalid_argument("Entry must be of type EventDto");
    }
    const auto& flow = std::get<NetworkConnectionDto::NetworkConnection>(event->payload);
    sourceIp = flow.sourceIp;
    destinationPort = static_cast<std::uint32_t>(flow.destinationPort);
    transport = flow.transport;
}

bool SimpleNetworkFlowKeyL2::operator==(const SimpleNetworkFlowKeyL2& other) const {
    return sourceIp == other.sourceIp && destinationPort == other.destinationPort && transport == other.transport;
}

std::shared_ptr<dto::EventDto> SimpleNetworkFlowKeyL2::maskValues(std::shared_ptr<dto::EventDto> event) const {
    auto masked = std::make_shared<dto::EventDto>(*event);
    // The masking works on the copy; a payload that is not a network connection throws
    // std::bad_variant_access here.
    auto& flow = std::get<NetworkConnectionDto::NetworkConnection>(masked->payload);
    flow.sourcePort = -1;
    // Assigned as one character: g++ 12 warns falsely on a literal assignment here.
    flow.destinationIp.assign(1, '*');
    return masked;
}

std::size_t SimpleNetworkFlowKeyL2::hashValue() const {
    const std::hash<std::string> h;
    // The port enters the XOR as its raw value without hashing, so port 443 contributes 443
    // itself.
    return h(sourceIp) ^ static_cast<std::size_t>(destinationPort) ^ h(transport);
}

}  // namespace qnova_agg
