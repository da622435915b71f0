/*
 * Fine aggregation key of network-connection events built from source address, destination
 * address, destination port and transport. The aggregate it masks keeps these but sets the source
 * port to -1, since connections that differ only in source port count as one.
 */
#include "qnova/agg/SimpleNetworkFlowKeyL1.h"

#include <stdexcept>
#include <variant>

namespace qnova_agg {

SimpleNetworkFlowKeyL1::SimpleNetworkFlowKeyL1(const std::shared_ptr<dto::EventDto>& event) {
    if (event->message != dto::NETWORKCONNECTIONLABEL) {
        throw std::invalid_argument("Entry must be of type EventDto");
    }
    const auto& flow = std::get<NetworkConnectionDto::NetworkConnection>(event->payload);
    sourceIp = flow.sourceIp;
    destinationIp = flow.destinationIp;
    // The signed payload port keeps its bits, so -1 becomes 4294967295, and it still compares and
    // hashes the same way each time.
    destinationPort = static_cast<std::uint32_t>(flow.destinationPort);
    transport = flow.transport;
}

bool SimpleNetworkFlowKeyL1::operator==(const SimpleNetworkFlowKeyL1& other) const {
    return sourceIp == other.sourceIp && destinationIp == other.destinationIp &&
           destinationPort == other.destinationPort && transport == other.transport;
}

std::shared_ptr<dto::EventDto> SimpleNetworkFlowKeyL1::maskValues(std::shared_ptr<dto::EventDto> event) const {
    auto masked = std::make_shared<dto::EventDto>(*event);
    std::get<NetworkConnectionDto::NetworkConnection>(masked->payload).sourcePort = -1;
    return masked;
}

std::size_t SimpleNetworkFlowKeyL1::hashValue() const {
    const std::hash<std::string> h;
    return h(sourceIp) ^ h(destinationIp) ^ static_cast<std::size_t>(destinationPort) ^ h(transport);
}

}  // namespace qnova_agg
