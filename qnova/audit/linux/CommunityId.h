#pragma once
// Community ID flow hash, version 1: a direction-independent identifier of a
// network flow (seeded SHA-1 of the ordered endpoints, base64 or hex, "1:"
// prefix), equal to what other implementations of the standard compute.
// Re-entrant; called on the audit thread for every network record.

#include <cstdint>
#include <optional>
#include <string>

struct _communityid_cfg_t {
    bool base64 = true;     // false: 40 lower-case hexadecimal digits
    std::uint16_t seed = 0; // enters the digest in network byte order
};

// Identifier of the flow between two address texts (IPv6 tried first, then
// IPv4). Ports, seed and protocol take part as their low 16, 16 and 8 bits.
// std::invalid_argument "Incorrect IP Format" when either address does not
// parse or the two are of different families; "Incorrect Community ID
// Parameters" when the computation fails.
std::string getCommunityId(const std::string& sourceIp, const std::string& destinationIp,
                           std::optional<unsigned int> sourcePort,
                           std::optional<unsigned int> destinationPort, int protocol, int seed);

// 16 for an IPv6 text, 4 for an IPv4 text, 0 otherwise. `out` (16 bytes) is
// zeroed first and then holds the address in network order.
int convertAddrToByte(std::string address, std::uint8_t* out);

// Hash of one flow. Addresses are `addrLen` (4 or 16) bytes in network order,
// ports in host order; a null port means "no ports". Ports take part only for
// TCP, UDP, SCTP, ICMP and ICMPv6 (for ICMP the type and code). On success the
// result is a new[] array the caller delete[]s; false on bad arguments or a
// failing digest, with nothing stored.
bool communityid_calc(const _communityid_cfg_t* cfg, std::uint8_t proto, std::uint8_t addrLen,
                      const std::uint8_t* srcAddr, const std::uint8_t* dstAddr,
                      const std::uint16_t* srcPort, const std::uint16_t* dstPort, char** result);

// True when (source address, source port) sorts before the destination
// endpoint, i.e. the flow already is in canonical order.
bool communityid_tuple_lt(std::uint8_t addrLen, const std::uint8_t* srcAddr,
                          const std::uint8_t* dstAddr, const std::uint16_t* srcPort,
                          const std::uint16_t* dstPort);
