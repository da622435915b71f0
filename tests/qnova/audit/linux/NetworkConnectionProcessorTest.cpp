/*
 * Builds raw connection records the way the probe lays them out and runs each through
 * NetworkConnectionProcessor::CreateQnovaEvent. It checks the NetworkConnection payload: addresses
 * as text, transport and direction names, and the command name. It also checks two ids, which must
 * equal getCommunityId of the full tuple and of the tuple with its source wildcarded.
 */
#include "qnova/audit/linux/NetworkConnectionProcessor.h"

#include <arpa/inet.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "qnova/audit/linux/CommunityId.h"

namespace {

using qnova_audit::LinuxSysUtils;
using qnova_audit::NetworkConnectionProcessor;

// Taken from the processor, so expected ids are hashed with the same seed it uses.
constexpr int SEED = NetworkConnectionProcessor::COMMUNITY_ID_SEED;

// Every byte, padding and unused fields included, starts as 0x5a. Anything the processor reads
// that is not set here shows up as that pattern rather than as zeros. strcpy writes only 'curl'
// and its terminator.
NetworkConnectionMap dirtyRecord() {
    NetworkConnectionMap record;
    std::memset(&record, 0x5a, sizeof record);
    record.type = TYPE_NETWORK_CONNECTION;
    record.IpVersion = IP_V4;
    record.direction = OUTBOUND;
    record.pid = 77;
    std::strcpy(record.comm, "curl");
    record.srcPort = 40000;
    record.destPort = 443;
    record.protocol = 6;
    record.srcIp = (10u << 24) | 5u;                      // 10.0.0.5
    record.destIp = (192u << 24) | (2u << 8) | 10u;       // 192.0.2.10
    return record;
}

// std::get throws std::bad_variant_access if the payload is another kind, which fails the calling
// test.
NetworkConnectionDto::NetworkConnection process(const NetworkConnectionMap& record) {
    LinuxSysUtils utils;
    const dto::EventDto event = NetworkConnectionProcessor{}.CreateQnovaEvent(record, utils);
    EXPECT_EQ("Network_Connection", event.message);
    return std::get<NetworkConnectionDto::NetworkConnection>(event.payload);
}

TEST(NetworkConnectionProcessorTest, Ipv4RecordBecomesAConnectionWithBothIds) {
    const auto n = process(dirtyRecord());
    EXPECT_EQ("10.0.0.5", n.sourceIp);
    EXPECT_EQ(40000, n.sourcePort);
    EXPECT_EQ("192.0.2.10", n.destinationIp);
    EXPECT_EQ(443, n.destinationPort);
    EXPECT_EQ("tcp", n.transport);
    EXPECT_EQ("outbound", n.direction);
    EXPECT_EQ("curl", n.application);
    EXPECT_EQ(77, n.pid);
    EXPECT_EQ(getCommunityId("10.0.0.5", "192.0.2.10", 40000u, 443u, 6, SEED), n.communityId);
    // The second id replaces the source with the IPv4 wildcard and port 0 and keeps the
    // destination as it is.
    EXPECT_EQ(getCommunityId("0.0.0.0", "192.0.2.10", 0u, 443u, 6, SEED), n.altCommunityId);
}

TEST(NetworkConnectionProcessorTest, Ipv6RecordUsesTheFullFormAndAnIpv6Wildcard) {
    NetworkConnectionMap record = dirtyRecord();
    record.IpVersion = IP_V6;
    record.direction = INBOUND;
    record.protocol = 17;
    ASSERT_EQ(1, inet_pton(AF_INET6, "::1", record.srcIpv6));
    ASSERT_EQ(1, inet_pton(AF_INET6, "fe80::1", record.destIpv6));
    const auto n = process(record);
    // Addresses come out as eight zero-padded groups, while the expected ids use compressed forms,
    // so getCommunityId must accept both.
    EXPECT_EQ("0000:0000:0000:0000:0000:0000:0000:0001", n.sourceIp);
    EXPECT_EQ("fe80:0000:0000:0000:0000:0000:0000:0001", n.destinationIp);
    EXPECT_EQ("udp", n.transport);
    EXPECT_EQ("inbound", n.direction);
    EXPECT_EQ(getCommunityId("::1", "fe80::1", 40000u, 443u, 17, SEED), n.communityId);
    EXPECT_EQ(getCommunityId("::", "fe80::1", 0u, 443u, 17, SEED), n.altCommunityId);
}

// An unknown protocol prints as an unsigned decimal, so 0xffffffff prints as 4294967295. A
// direction value outside the enum prints as 'unknown'.
TEST(NetworkConnectionProcessorTest, UnknownValuesKeepTheirNumbersOrSayUnknown) {
    struct Case { std::uint32_t protocol; Direction direction; const char* transport; const char* dirText; };
    const Case cases[] = {
        {253, OUTBOUND, "253", "outbound"},
        {6, static_cast<Direction>(7), "tcp", "unknown"},
        {0xffffffffu, UNKNOWN_DIRECTION, "4294967295", "unknown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.transport);
        NetworkConnectionMap record = dirtyRecord();
        record.protocol = c.protocol;
        record.direction = c.direction;
        const auto n = process(record);
        EXPECT_EQ(c.transport, n.transport);
        EXPECT_EQ(c.dirText, n.direction);
    }
}

TEST(NetworkConnectionProcessorTest, CommandNameIsBoundedAndRepaired) {
    NetworkConnectionMap record = dirtyRecord();
    // With COMM_LEN bytes and no terminator, the name must stop at exactly COMM_LEN characters.
    std::memset(record.comm, 'c', sizeof record.comm);  // no terminator
    EXPECT_EQ(std::string(COMM_LEN, 'c'), process(record).application);
    std::strcpy(record.comm, "bad\xfe");
    // The invalid byte 0xfe becomes U+FFFD, encoded as EF BF BD; the leftover 'c' bytes after the
    // new terminator do not appear.
    EXPECT_EQ("bad\xef\xbf\xbd", process(record).application);
    record.comm[0] = '\0';
    EXPECT_EQ("", process(record).application);
}

// An IpVersion that is neither IP_V4 nor IP_V6 must throw rather than yield an event.
TEST(NetworkConnectionProcessorTest, RecordOfNoKnownIpVersionIsRefused) {
    NetworkConnectionMap record = dirtyRecord();
    record.IpVersion = static_cast<IpVersion>(9);
    LinuxSysUtils utils;
    EXPECT_THROW(NetworkConnectionProcessor{}.CreateQnovaEvent(record, utils), std::invalid_argument);
}

}  // namespace
