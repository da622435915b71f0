/*
 * Keeps, per destination port, the set of local addresses the exporters send from, behind one
 * mutex, and converts each address between the kernel's sockaddr_storage and a flat, comparable
 * Sender. Exporters call record, start-up calls complete, and listeners call sendersTo, which
 * hands back a copy.
 */
#include "transport/UDPSocketSenders.h"

#include <cstring>
#include <stdexcept>
#include <tuple>
#include <utility>

// IPv4 fills only the first 4 of the 16 address bytes and leaves the rest zero, so equal addresses
// compare equal; any other family keeps a zero address and port 0.
UDPSocketSenders::Sender UDPSocketSenders::Sender::of(const sockaddr_storage& address) {
    Sender sender;
    sender.family = address.ss_family;
    if (address.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(address);
        std::memcpy(sender.address.data(), &in.sin_addr, sizeof in.sin_addr);
        // Stored in host order; socketAddress turns it back with htons.
        sender.port = ntohs(in.sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
        std::memcpy(sender.address.data(), &in6.sin6_addr, sizeof in6.sin6_addr);
        sender.port = ntohs(in6.sin6_port);
    }
    return sender;
}

sockaddr_storage UDPSocketSenders::Sender::socketAddress(socklen_t& length) const {
    sockaddr_storage out{};
    if (family == AF_INET) {
        auto& in = reinterpret_cast<sockaddr_in&>(out);
        in.sin_family = AF_INET;
        std::memcpy(&in.sin_addr, address.data(), sizeof in.sin_addr);
        in.sin_port = htons(port);
        length = sizeof in;
    } else if (family == AF_INET6) {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(out);
        in6.sin6_family = AF_INET6;
        std::memcpy(&in6.sin6_addr, address.data(), sizeof in6.sin6_addr);
        in6.sin6_port = htons(port);
        length = sizeof in6;
    } else {
        throw std::invalid_argument("UDP sender of an unknown address family");
    }
    return out;
}

// Family, then address bytes, then port: the set keeps one entry per sender, so recording the same
// address twice leaves one.
bool UDPSocketSenders::Sender::operator<(const Sender& other) const {
    return std::tie(family, address, port) < std::tie(other.family, other.address, other.port);
}

UDPSocketSenders::UDPSocketSenders(std::set<int> listenerPorts) : m_listenerPorts(std::move(listenerPorts)) {}

void UDPSocketSenders::record(int port, const sockaddr_storage& source) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_senders[port].insert(Sender::of(source));
}

void UDPSocketSenders::complete() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_complete = true;
}

// Copies under the lock, so the caller reads without it; an unrecorded port gives no senders.
UDPSocketSenders::Known UDPSocketSenders::sendersTo(int port) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    Known known;
    known.complete = m_complete;
    if (const auto it = m_senders.find(port); it != m_senders.end()) {
        known.senders.assign(it->second.begin(), it->second.end());
    }
    return known;
}
