#pragma once
// Test helpers: real traffic on loopback, bound to port 0, so the network
// probes have sockets of this process to report.

#include <cstddef>
#include <cstdint>
#include <string>

#include "qnova/lib/utils/UniqueFd.h"

namespace qnova_test {

struct TcpConnection {
    qnova_lib::UniqueFd server;
    qnova_lib::UniqueFd client;
    qnova_lib::UniqueFd accepted;
    std::uint16_t serverPort = 0;
    std::uint16_t clientPort = 0;
};

// A TCP connection over 127.0.0.1; the client has sent one byte to the
// accepted socket, which has read it.
TcpConnection connectTcp();

struct UdpFlow {
    std::uint16_t sourcePort = 0;
    std::uint16_t destinationPort = 0;
};

// Sends `datagrams` datagrams from a connected socket of `family` (AF_INET
// or AF_INET6) to a receiver on `destination` ("127.0.0.1", "::1", or
// "::ffff:127.0.0.1" for IPv4 from an IPv6 socket), and receives them.
UdpFlow sendUdp(int family, const std::string& destination, int datagrams);

// A UDP socket connected to a receiver on 127.0.0.1, kept open so that a
// flow can send again later.
struct UdpPair {
    qnova_lib::UniqueFd sender;
    qnova_lib::UniqueFd receiver;
    std::uint16_t senderPort = 0;
    std::uint16_t receiverPort = 0;
};

UdpPair openUdpPair();
// Sends one datagram from the pair's sender and receives it.
void exchange(const UdpPair& pair);

// How a UDP sender addresses its datagram; a TCP sender always connects.
enum class Sending { SENDTO, CONNECTED };

// A receiver and a new sender that has sent it one byte, both kept open.
struct OneByteFlow {
    qnova_lib::UniqueFd receiver;  // for TCP the listening socket
    qnova_lib::UniqueFd accepted;  // TCP only
    qnova_lib::UniqueFd sender;
    std::uint16_t receiverPort = 0;
    std::uint16_t senderPort = 0;
};

// One byte of `type` (SOCK_DGRAM or SOCK_STREAM) from a new, unbound socket of
// `senderFamily` to a receiver on `destination` (as for sendUdp), which reads
// it. The receiver binds to that address, or with `wildcard` to the any-address
// of its family, and never sends first. With `ipOptions` (IPv4 only) the
// sender's packets carry IP options, which lengthen their IP header.
OneByteFlow sendOneByte(int type, int senderFamily, const std::string& destination, bool wildcard, Sending sending,
                        bool ipOptions = false);
// One more datagram from the flow's unconnected sender, to a second receiver
// on `destination`, which reads it.
void sendToSecondReceiver(const OneByteFlow& flow, int senderFamily, const std::string& destination);

// One byte of `type` from a new socket of `senderFamily` connected to
// `destination` at `port`, which the host's NAT sends on to a receiver this
// call binds at `served` and `servedPort` (`served` as for sendUdp, of its own
// family); the receiver reads it.
OneByteFlow sendOneByteThroughNat(int type, int senderFamily, const std::string& destination, std::uint16_t port,
                                  const std::string& served, std::uint16_t servedPort);

// A raw socket of `family` and `protocol` that has sent `bytes` zero bytes to
// `destination` with sendto(); it is kept open.
qnova_lib::UniqueFd sendRaw(int family, int protocol, const std::string& destination, std::size_t bytes);

}  // namespace qnova_test
