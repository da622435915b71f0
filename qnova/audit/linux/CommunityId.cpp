/*
 * Turns two address texts, optional ports, a protocol and a seed into a Community ID string.
 * getCommunityId parses both addresses with convertAddrToByte and hands the bytes to
 * communityid_calc. That function picks which ports take part, puts the two endpoints in order
 * with communityid_tuple_lt, and hashes them with OpenSSL's EVP SHA-1. It returns a new[] text of
 * "1:" followed by base64 or hex, which getCommunityId copies into a std::string and frees.
 */
#include "qnova/audit/linux/CommunityId.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>

#include "qnova/lib/utils/Diagnostics.h"

namespace {

constexpr std::uint8_t PROTO_ICMP = 1;
constexpr std::uint8_t PROTO_TCP = 6;
constexpr std::uint8_t PROTO_UDP = 17;
constexpr std::uint8_t PROTO_ICMPV6 = 58;
constexpr std::uint8_t PROTO_SCTP = 132;
constexpr std::size_t SHA1_LEN = 20;

// Frees the digest context on every way out of communityid_calc, the early false returns included.
struct EvpMdCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};
using EvpMdCtxPtr = std::unique_ptr<EVP_MD_CTX, EvpMdCtxDeleter>;

// The standard hashes ports only for the protocols that have them (or, for
// ICMP, a type and code in their place); for any other protocol a caller's
// ports must not split one flow into several identifiers.
bool hasPorts(std::uint8_t proto) {
    return proto == PROTO_TCP || proto == PROTO_UDP || proto == PROTO_SCTP || proto == PROTO_ICMP ||
           proto == PROTO_ICMPV6;
}

// The type answering an ICMP or ICMPv6 request type (and back); nullopt for a
// one-way message, whose flow keeps the direction it was seen in.
std::optional<std::uint16_t> icmpCounterpart(std::uint8_t proto, std::uint16_t type) {
    // A type equal to either member of a pair gives the other member, so 8 yields 0 and 0 yields
    // 8.
    static constexpr std::pair<std::uint16_t, std::uint16_t> ICMP_PAIRS[] = {
        {0, 8}, {9, 10}, {13, 14}, {15, 16}, {17, 18}};
    static constexpr std::pair<std::uint16_t, std::uint16_t> ICMPV6_PAIRS[] = {
        {128, 129}, {130, 131}, {133, 134}, {135, 136}, {139, 140}, {144, 145}};
    auto find = [type](const auto& pairs) -> std::optional<std::uint16_t> {
        for (const auto& [a, b] : pairs) {
            if (type == a) return b;
            if (type == b) return a;
        }
        return std::nullopt;
    };
    // Every protocol other than ICMP searches the ICMPv6 table. The only caller reaches this for
    // ICMP or ICMPv6 alone.
    return proto == PROTO_ICMP ? find(ICMP_PAIRS) : find(ICMPV6_PAIRS);
}

// The report says only whether the source address was given, not which argument was wrong.
void reportBadArguments(const std::uint8_t* srcAddr) {
    qnova_lib::reporter().report(
        "community-id", std::string("COMMUNITYID: invalid arguments, source address present: ") +
                            (srcAddr != nullptr ? "true" : "false"));
}

}  // namespace

int convertAddrToByte(std::string address, std::uint8_t* out) {
    // Zeroing before each parse means a failed IPv6 attempt leaves no stray bytes. An IPv4 result
    // fills the first 4 bytes and leaves the other 12 zero.
    std::memset(out, 0, 16);
    if (inet_pton(AF_INET6, address.c_str(), out) == 1) {
        return 16;
    }
    std::memset(out, 0, 16);
    if (inet_pton(AF_INET, address.c_str(), out) == 1) {
        return 4;
    }
    std::memset(out, 0, 16);
    return 0;
}

bool communityid_tuple_lt(std::uint8_t addrLen, const std::uint8_t* srcAddr,
                          const std::uint8_t* dstAddr, const std::uint16_t* srcPort,
                          const std::uint16_t* dstPort) {
    // The bytes are in network order, so memcmp orders addresses numerically. Equal addresses fall
    // through to the ports. With no ports, or equal ports, the source is taken as first.
    const int order = std::memcmp(srcAddr, dstAddr, addrLen);
    if (order != 0) {
        return order < 0;
    }
    // Same address, ports 443 and 80: this returns false, and the caller swaps the endpoints so
    // port 80 comes first.
    return srcPort == nullptr || dstPort == nullptr || *srcPort < *dstPort;
}

bool communityid_calc(const _communityid_cfg_t* cfg, std::uint8_t proto, std::uint8_t addrLen,
                      const std::uint8_t* srcAddr, const std::uint8_t* dstAddr,
                      const std::uint16_t* srcPort, const std::uint16_t* dstPort, char** result) {
    if (cfg == nullptr || result == nullptr || (addrLen != 4 && addrLen != 16) || srcAddr == nullptr ||
        dstAddr == nullptr) {
        reportBadArguments(srcAddr);
        return false;
    }

    // Ports take part only when both are given and the protocol has them. Otherwise both stay 0
    // and are left out of the digest.
    const bool withPorts = srcPort != nullptr && dstPort != nullptr && hasPorts(proto);
    std::uint16_t sport = withPorts ? *srcPort : 0;
    std::uint16_t dport = withPorts ? *dstPort : 0;
    bool oneWay = false;
    if (withPorts && (proto == PROTO_ICMP || proto == PROTO_ICMPV6)) {
        // An ICMP "port pair" is (type, code); a request and its reply become one
        // flow by hashing the counterpart type in place of the code.
        if (const auto counterpart = icmpCounterpart(proto, sport)) {
            dport = *counterpart;
        } else {
            // A one-way ICMP type skips the ordering below, so the source address always comes
            // first.
            oneWay = true;
        }
    }

    const std::uint8_t* first = srcAddr;
    const std::uint8_t* second = dstAddr;
    // ICMP echo as an example. Request A→B has type 8 and code 0, so dport becomes 0. Reply B→A
    // has type 0, so dport becomes 8. Both sort to (A, B, 8, 0) when A<B and hash alike.
    if (!oneWay && !communityid_tuple_lt(addrLen, srcAddr, dstAddr, withPorts ? &sport : nullptr,
                                         withPorts ? &dport : nullptr)) {
        std::swap(first, second);
        std::swap(sport, dport);
    }

    // The seed and ports enter the digest big-endian, so hosts of any byte order give the same
    // identifier.
    const std::uint16_t seedNet = htons(cfg->seed);
    const std::uint8_t padding = 0;
    const std::uint16_t sportNet = htons(sport);
    const std::uint16_t dportNet = htons(dport);
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int digestLen = 0;
    EvpMdCtxPtr ctx{EVP_MD_CTX_new()};
    // The && chain stops at the first EVP call that fails. A null context fails the whole chain.
    bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) == 1 &&
              EVP_DigestUpdate(ctx.get(), &seedNet, sizeof seedNet) == 1 &&
              EVP_DigestUpdate(ctx.get(), first, addrLen) == 1 &&
              EVP_DigestUpdate(ctx.get(), second, addrLen) == 1 &&
              EVP_DigestUpdate(ctx.get(), &proto, 1) == 1 &&
              EVP_DigestUpdate(ctx.get(), &padding, 1) == 1;
    if (ok && withPorts) {
        ok = EVP_DigestUpdate(ctx.get(), &sportNet, sizeof sportNet) == 1 &&
             EVP_DigestUpdate(ctx.get(), &dportNet, sizeof dportNet) == 1;
    }
    ok = ok && EVP_DigestFinal_ex(ctx.get(), digest.data(), &digestLen) == 1 && digestLen == SHA1_LEN;
    // *result is left untouched, and ctx is freed by its deleter.
    if (!ok) {
        return false;
    }

    if (cfg->base64) {
        // 20 bytes encode to 28 characters; EVP_EncodeBlock writes no line breaks.
        constexpr std::size_t ENCODED_LEN = 4 * ((SHA1_LEN + 2) / 3);
        // The buffer holds the 2 prefix bytes, 28 characters and the NUL that EVP_EncodeBlock
        // appends: 31 bytes.
        auto text = std::make_unique<char[]>(2 + ENCODED_LEN + 1);
        std::memcpy(text.get(), "1:", 2);
        const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.get() + 2),
                                            digest.data(), static_cast<int>(SHA1_LEN));
        // On a mismatch the unique_ptr frees the text, so nothing leaks.
        if (written != static_cast<int>(ENCODED_LEN)) {
            return false;
        }
        *result = text.release();
        return true;
    }
    static constexpr char HEX[] = "0123456789abcdef";
    auto text = std::make_unique<char[]>(2 + 2 * SHA1_LEN + 1);
    std::memcpy(text.get(), "1:", 2);
    for (std::size_t i = 0; i < SHA1_LEN; ++i) {
        // High nibble first, so byte 0xa5 becomes "a5". The result is 2 + 40 characters plus the
        // NUL.
        text[2 + 2 * i] = HEX[digest[i] >> 4];
        text[3 + 2 * i] = HEX[digest[i] & 0x0f];
    }
    text[2 + 2 * SHA1_LEN] = '\0';
    *result = text.release();
    return true;
}

std::string getCommunityId(const std::string& sourceIp, const std::string& destinationIp,
                           std::optional<unsigned int> sourcePort,
                           std::optional<unsigned int> destinationPort, int protocol, int seed) {
    // Sized for IPv6, since convertAddrToByte always writes 16 bytes.
    std::uint8_t source[16];
    std::uint8_t destination[16];
    const int addrLen = convertAddrToByte(sourceIp, source);
    // Both endpoints must be of one family: hashing 4 bytes of an IPv6
    // destination would give whole networks one identifier.
    if (addrLen == 0 || convertAddrToByte(destinationIp, destination) != addrLen) {
        throw std::invalid_argument("Incorrect IP Format");
    }
    // Output is always base64. The seed keeps its low 16 bits, so 65537 hashes as 1.
    const _communityid_cfg_t cfg{true, static_cast<std::uint16_t>(seed)};
    // value_or only fills the local. Whether a port is passed depends on the optional being set,
    // so a missing port drops both ports from the hash.
    const std::uint16_t sport = static_cast<std::uint16_t>(sourcePort.value_or(0));
    const std::uint16_t dport = static_cast<std::uint16_t>(destinationPort.value_or(0));
    char* raw = nullptr;
    if (!communityid_calc(&cfg, static_cast<std::uint8_t>(protocol), static_cast<std::uint8_t>(addrLen),
                          source, destination, sourcePort ? &sport : nullptr,
                          destinationPort ? &dport : nullptr, &raw)) {
        throw std::invalid_argument("Incorrect Community ID Parameters");
    }
    // Takes over the new[] text so delete[] runs after the copy, even if the string constructor
    // throws.
    const std::unique_ptr<char[]> text(raw);
    return std::string(text.get());
}
