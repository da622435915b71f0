#include "qnova/audit/linux/NetworkConnectionProcessor.h"

#include <netdb.h>

#include <cstring>

#include "qnova/audit/linux/CommunityId.h"
#include "qnova/audit/linux/ProbeEvent.h"
#include "qnova/audit/linux/RecordText.h"
#include "qnova/lib/utils/Utf8.h"

namespace qnova_audit {

namespace {

// Official name of an IP protocol number, or the number in decimal.
std::string transportName(std::uint32_t protocol) {
    protoent entry{};
    protoent* found = nullptr;
    char buffer[1024];
    if (protocol <= 255 &&
        getprotobynumber_r(static_cast<int>(protocol), &entry, buffer, sizeof buffer, &found) == 0 &&
        found != nullptr && found->p_name != nullptr) {
        return found->p_name;
    }
    return std::to_string(protocol);
}

std::string directionName(Direction direction) {
    switch (direction) {
    case INBOUND:
        return "inbound";
    case OUTBOUND:
        return "outbound";
    default:
        return "unknown";
    }
}

}  // namespace

dto::EventDto NetworkConnectionProcessor::CreateQnovaEvent(const NetworkConnectionMap& record,
                                                           LinuxSysUtils& utils) {
    dto::EventDto event = makeProbeEvent(dto::NETWORKCONNECTIONLABEL, utils);

    NetworkConnectionDto::NetworkConnection connection;
    // The wildcard source of the alternate id must be of the flow's family:
    // with an IPv4 wildcard only 4 bytes of an IPv6 destination would count.
    std::string wildcard;
    if (record.IpVersion == IP_V4) {
        connection.sourceIp = utils.getIpAddr(record.srcIp);
        connection.destinationIp = utils.getIpAddr(record.destIp);
        wildcard = "0.0.0.0";
    } else if (record.IpVersion == IP_V6) {
        std::uint32_t source[4];
        std::uint32_t destination[4];
        std::memcpy(source, record.srcIpv6, sizeof source);
        std::memcpy(destination, record.destIpv6, sizeof destination);
        connection.sourceIp = utils.getIpAddr(source);
        connection.destinationIp = utils.getIpAddr(destination);
        wildcard = "::";
    }
    // Ports are 16-bit on the wire; the record's wider field is cut to match
    // what the Community ID hashes.
    const unsigned int sourcePort = record.srcPort & 0xffffu;
    const unsigned int destinationPort = record.destPort;
    connection.sourcePort = static_cast<std::int32_t>(sourcePort);
    connection.destinationPort = static_cast<std::int32_t>(destinationPort);
    connection.application = qnova_lib::Utf8::repair(fieldText(record.comm));
    connection.direction = directionName(record.direction);
    connection.transport = transportName(record.protocol);
    const int protocol = static_cast<int>(record.protocol & 0xffu);
    connection.communityId = getCommunityId(connection.sourceIp, connection.destinationIp, sourcePort,
                                            destinationPort, protocol, COMMUNITY_ID_SEED);
    connection.altCommunityId =
        getCommunityId(wildcard, connection.destinationIp, 0u, destinationPort, protocol, COMMUNITY_ID_SEED);
    connection.pid = static_cast<std::int32_t>(record.pid);
    event.payload = std::move(connection);
    return event;
}

}  // namespace qnova_audit
