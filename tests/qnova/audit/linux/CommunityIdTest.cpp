/*
 * Checks getCommunityId, which turns an address pair, optional ports, a protocol and a seed into a
 * versioned flow id. It compares results against rows read from a vectors file and probes the
 * function's rules: both directions of a flow give one id, an ICMP request pairs with its reply,
 * ports count only for some protocols, wide arguments keep their low bits, and bad addresses
 * throw. The lower-level communityid_calc is called directly to check its failure returns and its
 * hex output.
 */
#include "qnova/audit/linux/CommunityId.h"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/TestEnvironment.h"

namespace {

// One fixed seed shared by the tests below, so each pair of ids they compare differs only in the
// flow tuple.
constexpr int AGENT_SEED = 54313;

// One row of the vectors file; an empty port stands for a '-' column and reaches getCommunityId as
// std::nullopt.
struct Vector {
    int protocol;
    std::string source;
    std::string destination;
    std::optional<unsigned int> sourcePort;
    std::optional<unsigned int> destinationPort;
    int seed;
    std::string expected;
};

// The file is found relative to the source tree and its first line is skipped. A missing file
// yields no rows, which the size check in the test catches. A port column that is neither '-' nor
// a number makes std::stoul throw.
std::vector<Vector> readVectors() {
    std::ifstream file(qnova_test::sourceDir() + "/tests/data/community-id/vectors.tsv");
    std::vector<Vector> vectors;
    std::string line;
    std::getline(file, line);  // header
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        Vector v;
        std::string sport, dport;
        // Columns are whitespace-separated and read in this fixed order, so the file's columns
        // must come in the same order.
        fields >> v.protocol >> v.source >> v.destination >> sport >> dport >> v.seed >> v.expected;
        if (sport != "-") v.sourcePort = static_cast<unsigned int>(std::stoul(sport));
        if (dport != "-") v.destinationPort = static_cast<unsigned int>(std::stoul(dport));
        vectors.push_back(v);
    }
    return vectors;
}

TEST(CommunityIdTest, MatchesThePublishedVectors) {
    const std::vector<Vector> vectors = readVectors();
    // Keeps an empty or truncated file from passing with no comparisons made.
    ASSERT_GE(vectors.size(), 20u);
    for (const Vector& v : vectors) {
        SCOPED_TRACE(std::to_string(v.protocol) + " " + v.source + " -> " + v.destination + " seed " +
                     std::to_string(v.seed));
        EXPECT_EQ(v.expected, getCommunityId(v.source, v.destination, v.sourcePort, v.destinationPort,
                                             v.protocol, v.seed));
    }
}

// Swaps the endpoints and ports and expects the same id. For ICMP the backward call is the reply,
// so type 8 code 0 forward must match type 0 code 0 backward.
TEST(CommunityIdTest, BothDirectionsOfAFlowShareOneId) {
    struct Flow { std::string a; std::string b; unsigned int portA; unsigned int portB; int protocol; };
    const Flow flows[] = {
        {"10.0.0.5", "192.0.2.10", 40000, 443, 6},
        {"127.0.0.1", "127.0.0.1", 5000, 80, 6},  // equal addresses: the smaller port goes first
        {"127.0.0.1", "127.0.0.1", 1, 256, 17},   // ports compare as numbers, not bytes
        {"::1", "fe80::1", 53, 40000, 17},
        {"192.0.2.1", "192.0.2.2", 8, 0, 1},      // ICMP echo request; the reply is type 0 back
    };
    for (const Flow& f : flows) {
        SCOPED_TRACE(f.a + " " + std::to_string(f.portA) + " <-> " + f.b + " " + std::to_string(f.portB));
        const std::string forward = getCommunityId(f.a, f.b, f.portA, f.portB, f.protocol, AGENT_SEED);
        const bool icmp = f.protocol == 1;
        const std::string backward = icmp ? getCommunityId(f.b, f.a, 0u, 0u, f.protocol, AGENT_SEED)
                                          : getCommunityId(f.b, f.a, f.portB, f.portA, f.protocol, AGENT_SEED);
        EXPECT_EQ(forward, backward);
        // The text form is '1:' followed by the base64 of a 20-byte digest, which is 28 characters
        // ending in one '=' of padding, so 2 + 28 = 30.
        EXPECT_EQ(30u, forward.size());
        EXPECT_EQ("1:", forward.substr(0, 2));
        EXPECT_EQ('=', forward.back());
    }
}

// Type 3 code 1 is passed with no reply type to pair with, so swapping the addresses must change
// the id.
TEST(CommunityIdTest, OneWayIcmpKeepsItsDirection) {
    EXPECT_NE(getCommunityId("192.0.2.1", "192.0.2.2", 3u, 1u, 1, AGENT_SEED),
              getCommunityId("192.0.2.2", "192.0.2.1", 3u, 1u, 1, AGENT_SEED));
}

// For 6, 17, 132, 1 and 58, changing the ports from 1111/2222 to 3333/4444 must change the id. For
// 47, 50 and 0, any ports give the same id as no ports at all.
TEST(CommunityIdTest, PortsCountOnlyForProtocolsThatHaveThem) {
    struct Case { int protocol; bool portsCount; };
    const Case cases[] = {{6, true}, {17, true}, {132, true}, {1, true}, {58, true},
                          {47, false}, {50, false}, {0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE("protocol " + std::to_string(c.protocol));
        // Protocol 58 is ICMPv6, so it gets IPv6 addresses; the other protocols use IPv4.
        const std::string source = c.protocol == 58 ? "fe80::1" : "192.0.2.1";
        const std::string destination = c.protocol == 58 ? "fe80::2" : "192.0.2.2";
        const std::string withPorts = getCommunityId(source, destination, 1111u, 2222u, c.protocol, AGENT_SEED);
        const std::string otherPorts = getCommunityId(source, destination, 3333u, 4444u, c.protocol, AGENT_SEED);
        const std::string noPorts =
            getCommunityId(source, destination, std::nullopt, std::nullopt, c.protocol, AGENT_SEED);
        EXPECT_EQ(c.portsCount, withPorts != otherPorts);
        EXPECT_EQ(!c.portsCount, withPorts == noPorts);
    }
}

// Both destinations share their first four bytes, 2001:0db8, so the ids could only match if no
// more of the destination than that were hashed.
TEST(CommunityIdTest, Ipv6WildcardSourceHashesTheWholeDestination) {
    // Two destinations that differ only beyond their first four bytes.
    const std::string a = getCommunityId("::", "2001:db8::1", 0u, 443u, 6, AGENT_SEED);
    const std::string b = getCommunityId("::", "2001:db8::2", 0u, 443u, 6, AGENT_SEED);
    EXPECT_NE(a, b);
}

// Ports wrap at 65536, the protocol at 256 and the seed at 65536. So 80 + 65536 gives 80, 443 + 2
// * 65536 gives 443, 6 + 256 gives 6, and 5 + 65536 gives 5, and each call must equal the plain
// one.
TEST(CommunityIdTest, WideArgumentsTakePartAsTheirLowBits) {
    const std::string narrow = getCommunityId("192.0.2.1", "192.0.2.2", 80u, 443u, 6, 5);
    EXPECT_EQ(narrow, getCommunityId("192.0.2.1", "192.0.2.2", 80u + 65536u, 443u + 131072u, 6, 5));
    EXPECT_EQ(narrow, getCommunityId("192.0.2.1", "192.0.2.2", 80u, 443u, 6 + 256, 5 + 65536));
}

TEST(CommunityIdTest, RejectsAddressesThatDoNotParseOrMixFamilies) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "192.0.2.2"}, {"not-an-address", "192.0.2.2"}, {"192.0.2.1", ""},
        {"192.0.2.1", "2001:db8::1"}, {"0.0.0.0", "2001:db8::1"}, {"2001:db8::1", "192.0.2.2"},
    };
    for (const auto& [source, destination] : cases) {
        SCOPED_TRACE(source + " -> " + destination);
        try {
            getCommunityId(source, destination, 1u, 2u, 6, AGENT_SEED);
            // Reached only when the call returns instead of throwing; an exception of any other
            // type escapes and fails the test as well.
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ("Incorrect IP Format", e.what());
        }
    }
}

// Each call gets a zeroed config and must return false, leaving result null. Family 5 fails, where
// 4 with four-byte addresses succeeds in the next test. Then a null source and a null config fail
// in turn.
TEST(CommunityIdTest, CalcRefusesBadArgumentsAndSaysSoOnStandardError) {
    const _communityid_cfg_t cfg{};
    const std::uint8_t address[16] = {};
    char* result = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(communityid_calc(&cfg, 6, 5, address, address, nullptr, nullptr, &result));
    // Only the first call's standard error is captured, so the message check applies to the bad
    // family alone.
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(nullptr, result);
    EXPECT_NE(std::string::npos, err.find("COMMUNITYID")) << err;
    EXPECT_FALSE(communityid_calc(&cfg, 6, 4, nullptr, address, nullptr, nullptr, &result));
    EXPECT_FALSE(communityid_calc(nullptr, 6, 4, address, address, nullptr, nullptr, &result));
    EXPECT_EQ(nullptr, result);
}

TEST(CommunityIdTest, HexFormIsTheDigestOfTheSameTuple) {
    const std::uint8_t source[4] = {1, 2, 3, 4};
    const std::uint8_t destination[4] = {5, 6, 7, 8};
    const std::uint16_t sport = 1122, dport = 3344;
    const _communityid_cfg_t cfg{false, 0};
    char* raw = nullptr;
    ASSERT_TRUE(communityid_calc(&cfg, 6, 4, source, destination, &sport, &dport, &raw));
    // The caller owns the returned string; unique_ptr<char[]> releases it with delete[] even when
    // the check fails.
    const std::unique_ptr<char[]> text(raw);
    // SHA-1 of the first published TCP vector, whose base64 form is wCb3OG7y...
    EXPECT_STREQ("1:c026f7386ef200559e95a53276ed03fb5db908b3", text.get());
}

}  // namespace
