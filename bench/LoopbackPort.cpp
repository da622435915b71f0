/*
 * Finds a UDP port number that both loopback families can bind: the kernel picks one for IPv6, and
 * the port is kept only if IPv4 loopback can bind the same number.
 */
#include "bench/LoopbackPort.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <stdexcept>

#include "qnova/lib/utils/UniqueFd.h"

namespace qnova_bench {

int freeLoopbackPort() {
    for (int attempt = 0; attempt < 64; ++attempt) {
        qnova_lib::UniqueFd v6(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in6 a6{};
        a6.sin6_family = AF_INET6;
        a6.sin6_addr = in6addr_loopback;
        socklen_t length = sizeof a6;
        // Binding with port zero lets the kernel choose a port, and getsockname then reads that
        // port back into a6.
        if (!v6 || ::bind(v6.get(), reinterpret_cast<sockaddr*>(&a6), sizeof a6) != 0 ||
            ::getsockname(v6.get(), reinterpret_cast<sockaddr*>(&a6), &length) != 0) {
            continue;
        }
        qnova_lib::UniqueFd v4(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in a4{};
        a4.sin_family = AF_INET;
        a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a4.sin_port = a6.sin6_port;
        // If IPv4 refuses this port, the loop tries again with a new port from the kernel, up to
        // 64 attempts.
        if (v4 && ::bind(v4.get(), reinterpret_cast<sockaddr*>(&a4), sizeof a4) == 0) {
            return ntohs(a6.sin6_port);
        }
    }
    throw std::runtime_error("no free loopback UDP port");
}

}  // namespace qnova_bench
