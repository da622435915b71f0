/*
 * Makes loopback traffic whose endpoints the probes should report. It can open a TCP connection,
 * send UDP flows of several datagrams, or keep a connected UDP pair for repeated exchanges. It can
 * also send single bytes over TCP or UDP with a choice of family, wildcard binding, connected or
 * sendto sending and IP options. Other helpers send to an address other than the one the receiver
 * listens on, or send raw packets. Receivers bind to ephemeral ports that getsockname reads back,
 * and each helper waits until its bytes are received, so the traffic has passed through the kernel
 * before it returns. Any failing call throws runtime_error with the errno text, and returned
 * structs that hold sockets keep them open.
 */
#include "tests/qnova/audit/linux/kernel/Loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>

#include <cstring>
#include <stdexcept>

namespace qnova_test {

namespace {

using qnova_lib::UniqueFd;

// Reads errno, so it must be called right after the failing call, before anything else can change
// errno.
void check(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
    }
}

// Address of `text` (IPv4 or IPv6) at `port`, as a socket of `family` sees it.
sockaddr_storage address(int family, const std::string& text, std::uint16_t port, socklen_t& length) {
    // Any family other than AF_INET is built as AF_INET6, and `length` is set to the size that
    // bind, connect or sendto must be given.
    sockaddr_storage storage{};
    if (family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&storage);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        // inet_pton returns 1 only for valid text of that family, so a malformed address throws.
        check(inet_pton(AF_INET, text.c_str(), &in->sin_addr) == 1, "inet_pton");
        length = sizeof(sockaddr_in);
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        check(inet_pton(AF_INET6, text.c_str(), &in6->sin6_addr) == 1, "inet_pton");
        length = sizeof(sockaddr_in6);
    }
    return storage;
}

std::uint16_t localPort(int fd) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    check(::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) == 0, "getsockname");
    // The port is stored in network byte order; any family other than AF_INET is read as
    // sockaddr_in6.
    return storage.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port)
                                        : ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
}

// With port 0 the kernel picks an ephemeral port, which callers read back with localPort.
UniqueFd boundSocket(int family, int type, const std::string& text, std::uint16_t port = 0) {
    UniqueFd fd(::socket(family, type | SOCK_CLOEXEC, 0));
    check(static_cast<bool>(fd), "socket");
    socklen_t length = 0;
    const sockaddr_storage local = address(family, text, port, length);
    check(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), length) == 0, "bind");
    return fd;
}

// An IPv4-mapped destination is served by an IPv4 receiver.
struct Receiving {
    int family;
    std::string address;
};
Receiving receivingEnd(const std::string& destination) {
    const bool mapped = destination.rfind("::ffff:", 0) == 0;
    const int family = mapped || destination.find(':') == std::string::npos ? AF_INET : AF_INET6;
    return {family, mapped ? destination.substr(7) : destination};
}

void sendByte(int fd, const sockaddr_storage* peer, socklen_t length) {
    const char byte = 'x';
    // A null peer means the socket is already connected and plain send is used.
    const ssize_t sent = peer == nullptr
                             ? ::send(fd, &byte, 1, 0)
                             : ::sendto(fd, &byte, 1, 0, reinterpret_cast<const sockaddr*>(peer), length);
    check(sent == 1, "send");
}

void receiveByte(int fd) {
    char received = 0;
    check(::recv(fd, &received, 1, 0) == 1, "recv");
}

// The flow's receiver (for TCP, the connection it accepts) reads the byte its
// sender has sent.
void receiveOneByte(OneByteFlow& flow, int type) {
    // Read only after sending, because an unbound sender gets its ephemeral port at connect or at
    // its first send.
    flow.senderPort = localPort(flow.sender.get());
    if (type == SOCK_STREAM) {
        // For TCP the byte arrives on the accepted connection, not on the listening socket.
        flow.accepted = UniqueFd(::accept4(flow.receiver.get(), nullptr, nullptr, SOCK_CLOEXEC));
        check(static_cast<bool>(flow.accepted), "accept");
        receiveByte(flow.accepted.get());
    } else {
        receiveByte(flow.receiver.get());
    }
}

}  // namespace

TcpConnection connectTcp() {
    TcpConnection connection;
    connection.server = boundSocket(AF_INET, SOCK_STREAM, "127.0.0.1");
    // A backlog of 1 is enough, since only one connection is made.
    check(::listen(connection.server.get(), 1) == 0, "listen");
    connection.serverPort = localPort(connection.server.get());
    connection.client = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    check(static_cast<bool>(connection.client), "socket");
    socklen_t length = 0;
    const sockaddr_storage peer = address(AF_INET, "127.0.0.1", connection.serverPort, length);
    check(::connect(connection.client.get(), reinterpret_cast<const sockaddr*>(&peer), length) == 0, "connect");
    // The client's port exists only once connect has bound it.
    connection.clientPort = localPort(connection.client.get());
    // connect has already completed the handshake, so accept takes the queued connection without
    // waiting.
    connection.accepted = UniqueFd(::accept4(connection.server.get(), nullptr, nullptr, SOCK_CLOEXEC));
    check(static_cast<bool>(connection.accepted), "accept");
    const char byte = 'x';
    // One byte from client to server, received before returning, so data has moved on the
    // connection.
    check(::send(connection.client.get(), &byte, 1, 0) == 1, "send");
    char received = 0;
    check(::recv(connection.accepted.get(), &received, 1, 0) == 1, "recv");
    return connection;
}

UdpFlow sendUdp(int family, const std::string& destination, int datagrams) {
    const Receiving end = receivingEnd(destination);
    const UniqueFd receiver = boundSocket(end.family, SOCK_DGRAM, end.address);
    UdpFlow flow;
    flow.destinationPort = localPort(receiver.get());
    const UniqueFd sender(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    check(static_cast<bool>(sender), "socket");
    socklen_t length = 0;
    const sockaddr_storage peer = address(family, destination, flow.destinationPort, length);
    // connect on a UDP socket fixes the destination and binds the source port that is read next.
    check(::connect(sender.get(), reinterpret_cast<const sockaddr*>(&peer), length) == 0, "connect");
    flow.sourcePort = localPort(sender.get());
    // Each datagram is received before the next one is sent; the bytes run 'a', 'b' and so on, and
    // 0 datagrams sends nothing.
    for (int i = 0; i < datagrams; ++i) {
        const char byte = static_cast<char>('a' + i);
        check(::send(sender.get(), &byte, 1, 0) == 1, "send");
        char received = 0;
        check(::recv(receiver.get(), &received, 1, 0) == 1, "recv");
    }
    // Both sockets close on return; only the ports are kept.
    return flow;
}

// Sends nothing itself and keeps both sockets, so exchange can repeat traffic on the same flow.
UdpPair openUdpPair() {
    UdpPair pair;
    pair.receiver = boundSocket(AF_INET, SOCK_DGRAM, "127.0.0.1");
    pair.receiverPort = localPort(pair.receiver.get());
    pair.sender = UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    check(static_cast<bool>(pair.sender), "socket");
    socklen_t length = 0;
    const sockaddr_storage peer = address(AF_INET, "127.0.0.1", pair.receiverPort, length);
    check(::connect(pair.sender.get(), reinterpret_cast<const sockaddr*>(&peer), length) == 0, "connect");
    pair.senderPort = localPort(pair.sender.get());
    return pair;
}

void exchange(const UdpPair& pair) {
    const char byte = 'x';
    check(::send(pair.sender.get(), &byte, 1, 0) == 1, "send");
    char received = 0;
    check(::recv(pair.receiver.get(), &received, 1, 0) == 1, "recv");
}


OneByteFlow sendOneByte(int type, int senderFamily, const std::string& destination, bool wildcard, Sending sending,
                        bool ipOptions) {
    const Receiving end = receivingEnd(destination);
    OneByteFlow flow;
    // With `wildcard` the receiver binds to any address of its family, while the sender still
    // targets `destination`.
    flow.receiver = boundSocket(end.family, type, wildcard ? (end.family == AF_INET ? "0.0.0.0" : "::") : end.address);
    flow.receiverPort = localPort(flow.receiver.get());
    if (type == SOCK_STREAM) {
        check(::listen(flow.receiver.get(), 1) == 0, "listen");
    }
    flow.sender = UniqueFd(::socket(senderFamily, type | SOCK_CLOEXEC, 0));
    check(static_cast<bool>(flow.sender), "socket");
    if (ipOptions) {
        // Four no-operation options: a header of 24 bytes instead of 20.
        const unsigned char options[] = {IPOPT_NOOP, IPOPT_NOOP, IPOPT_NOOP, IPOPT_NOOP};
        // Set at the IPPROTO_IP level, so it applies to IPv4 packets of the sender.
        check(::setsockopt(flow.sender.get(), IPPROTO_IP, IP_OPTIONS, options, sizeof options) == 0, "IP_OPTIONS");
    }
    socklen_t length = 0;
    const sockaddr_storage peer = address(senderFamily, destination, flow.receiverPort, length);
    // TCP always connects; UDP connects only for Sending::CONNECTED, and otherwise each datagram
    // names its peer through sendto.
    if (type == SOCK_STREAM || sending == Sending::CONNECTED) {
        check(::connect(flow.sender.get(), reinterpret_cast<const sockaddr*>(&peer), length) == 0, "connect");
        sendByte(flow.sender.get(), nullptr, 0);
    } else {
        sendByte(flow.sender.get(), &peer, length);
    }
    receiveOneByte(flow, type);
    return flow;
}

// Reuses the flow's sender, so the same source port reaches a second, newly bound destination
// port.
void sendToSecondReceiver(const OneByteFlow& flow, int senderFamily, const std::string& destination) {
    const Receiving end = receivingEnd(destination);
    const UniqueFd receiver = boundSocket(end.family, SOCK_DGRAM, end.address);
    socklen_t length = 0;
    const sockaddr_storage peer = address(senderFamily, destination, localPort(receiver.get()), length);
    sendByte(flow.sender.get(), &peer, length);
    receiveByte(receiver.get());
}

// The sender targets destination:port while the receiver listens at served:servedPort, so the byte
// arrives only if traffic to the first is redirected to the second. receiverPort records
// servedPort, not the port the sender targeted.
OneByteFlow sendOneByteThroughNat(int type, int senderFamily, const std::string& destination, std::uint16_t port,
                                  const std::string& served, std::uint16_t servedPort) {
    const Receiving end = receivingEnd(served);
    OneByteFlow flow;
    flow.receiver = boundSocket(end.family, type, end.address, servedPort);
    flow.receiverPort = servedPort;
    if (type == SOCK_STREAM) {
        check(::listen(flow.receiver.get(), 1) == 0, "listen");
    }
    flow.sender = UniqueFd(::socket(senderFamily, type | SOCK_CLOEXEC, 0));
    check(static_cast<bool>(flow.sender), "socket");
    socklen_t length = 0;
    const sockaddr_storage peer = address(senderFamily, destination, port, length);
    check(::connect(flow.sender.get(), reinterpret_cast<const sockaddr*>(&peer), length) == 0, "connect");
    sendByte(flow.sender.get(), nullptr, 0);
    receiveOneByte(flow, type);
    return flow;
}

// Sends `bytes` zero bytes on a raw socket of `protocol` with port 0, since raw sockets have no
// ports. Nothing reads the packet, and the socket is returned open.
UniqueFd sendRaw(int family, int protocol, const std::string& destination, std::size_t bytes) {
    UniqueFd fd(::socket(family, SOCK_RAW | SOCK_CLOEXEC, protocol));
    check(static_cast<bool>(fd), "socket");
    socklen_t length = 0;
    const sockaddr_storage peer = address(family, destination, 0, length);
    const std::string payload(bytes, '\0');
    check(::sendto(fd.get(), payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&peer), length) ==
              static_cast<ssize_t>(bytes),
          "sendto");
    return fd;
}

}  // namespace qnova_test
