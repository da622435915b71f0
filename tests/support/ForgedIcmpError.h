#pragma once
// An ICMP "host unreachable" error, as a router would send it, for a
// datagram that a given loopback UDP socket never sent: made by hand and
// sent from a raw socket (root only), so the kernel hands it to that socket
// as if the datagram had been refused. Stands for someone who forges errors
// to hold a sender up.

#include <arpa/inet.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip6.h>
#include <netinet/ip_icmp.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "qnova/lib/utils/UniqueFd.h"
#include "transport/UDPSocketSenders.h"

namespace qnova_test {

class ForgedIcmpError {
public:
    // An error for a datagram from `source` to `port` on the same loopback
    // address (where the agent's exporters send).
    ForgedIcmpError(const UDPSocketSenders::Sender& source, int port)
        : m_six(source.family == AF_INET6),
          m_socket(::socket(source.family, SOCK_RAW | SOCK_CLOEXEC, m_six ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP})) {
        if (!m_socket) {
            throw std::runtime_error("no raw ICMP socket");
        }
        m_to = source.socketAddress(m_toLength);
        reinterpret_cast<sockaddr_in&>(m_to).sin_port = 0;
        const std::string payload = "forged";
        udphdr udp{};
        udp.source = htons(source.port);
        udp.dest = htons(static_cast<std::uint16_t>(port));
        udp.len = htons(static_cast<std::uint16_t>(sizeof udp + payload.size()));
        if (m_six) {
            icmp6_hdr icmp{};
            icmp.icmp6_type = ICMP6_DST_UNREACH;
            icmp.icmp6_code = ICMP6_DST_UNREACH_ADDR;  // the kernel fills the checksum in
            ip6_hdr quoted{};
            quoted.ip6_flow = htonl(6u << 28);
            quoted.ip6_plen = udp.len;
            quoted.ip6_nxt = IPPROTO_UDP;
            quoted.ip6_hlim = 64;
            std::memcpy(&quoted.ip6_src, source.address.data(), sizeof quoted.ip6_src);
            quoted.ip6_dst = quoted.ip6_src;
            append(&icmp, sizeof icmp);
            append(&quoted, sizeof quoted);
        } else {
            icmphdr icmp{};
            icmp.type = ICMP_DEST_UNREACH;
            icmp.code = ICMP_HOST_UNREACH;
            iphdr quoted{};
            quoted.version = 4;
            quoted.ihl = sizeof quoted / 4;
            quoted.tot_len = htons(static_cast<std::uint16_t>(sizeof quoted + sizeof udp + payload.size()));
            quoted.ttl = 64;
            quoted.protocol = IPPROTO_UDP;
            std::memcpy(&quoted.saddr, source.address.data(), sizeof quoted.saddr);
            quoted.daddr = quoted.saddr;
            quoted.check = checksum(&quoted, sizeof quoted);
            append(&icmp, sizeof icmp);
            append(&quoted, sizeof quoted);
        }
        append(&udp, sizeof udp);
        append(payload.data(), payload.size());
        if (!m_six) {
            const std::uint16_t sum = checksum(m_message.data(), m_message.size());
            std::memcpy(m_message.data() + offsetof(icmphdr, checksum), &sum, sizeof sum);
        }
    }

    // Whether the error went out.
    bool send() const {
        return ::sendto(m_socket.get(), m_message.data(), m_message.size(), 0,
                        reinterpret_cast<const sockaddr*>(&m_to), m_toLength) ==
               static_cast<ssize_t>(m_message.size());
    }

private:
    void append(const void* bytes, std::size_t length) {
        const auto* begin = static_cast<const std::uint8_t*>(bytes);
        m_message.insert(m_message.end(), begin, begin + length);
    }
    // The Internet checksum, in network order as stored.
    static std::uint16_t checksum(const void* bytes, std::size_t length) {
        const auto* p = static_cast<const std::uint8_t*>(bytes);
        std::uint32_t sum = 0;
        for (std::size_t i = 0; i + 1 < length; i += 2) {
            sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
        }
        if (length % 2 != 0) {
            sum += static_cast<std::uint32_t>(p[length - 1] << 8);
        }
        while (sum >> 16 != 0) {
            sum = (sum & 0xffff) + (sum >> 16);
        }
        return htons(static_cast<std::uint16_t>(~sum));
    }

    bool m_six;
    qnova_lib::UniqueFd m_socket;
    sockaddr_storage m_to{};
    socklen_t m_toLength = 0;
    std::vector<std::uint8_t> m_message;
};

}  // namespace qnova_test
