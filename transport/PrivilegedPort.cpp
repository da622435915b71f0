/*
 * Reads the kernel's unprivileged-port limit and binds a datagram socket to the highest free
 * privileged port, counting down from just below that limit and passing over the reserved ports.
 */
#include "transport/PrivilegedPort.h"

#include <netinet/in.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

#include "transport/WriteAll.h"

namespace transport_udp {

namespace {

const char* const LIMIT_FILE = "/proc/sys/net/ipv4/ip_unprivileged_port_start";
// The kernel's fixed limit before the file existed (PROT_SOCK).
constexpr int FIXED_LIMIT = 1024;

}  // namespace

int unprivilegedPortStart() {
    std::ifstream in(LIMIT_FILE);
    // A missing file means a kernel without the setting, so the fixed limit holds; any other
    // failure to open is an error.
    if (!in.is_open()) {
        if (errno == ENOENT) {
            return FIXED_LIMIT;
        }
        throw std::runtime_error(std::string("Cannot read ") + LIMIT_FILE + ": " + transport_io::errorText(errno));
    }
    int limit = 0;
    // Text that is not a number, or a negative one, is refused; 0 is accepted, and then the bind
    // loop tries no port and throws at once.
    if (!(in >> limit) || limit < 0) {
        throw std::runtime_error(std::string("Cannot read ") + LIMIT_FILE);
    }
    return limit;
}

int bindPrivilegedPort(int fd, const sockaddr* local, socklen_t length, const std::set<int>& reserved) {
    sockaddr_storage address{};
    // Checked before the copy: a longer length would overrun the storage, and only these two
    // families have the port field the loop rewrites.
    if (length > sizeof address || (local->sa_family != AF_INET && local->sa_family != AF_INET6)) {
        throw std::invalid_argument("bindPrivilegedPort needs an IPv4 or IPv6 address");
    }
    std::memcpy(&address, local, length);
    const int limit = unprivilegedPortStart();
    // With a limit of 1024, 1023 is tried first, then 1022, down to 1; a reserved port is skipped
    // without a bind.
    for (int port = limit - 1; port >= 1; --port) {
        if (reserved.count(port) != 0) {
            continue;
        }
        // The port field sits at the same offset in both families.
        reinterpret_cast<sockaddr_in&>(address).sin_port = htons(static_cast<std::uint16_t>(port));
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
            return port;
        }
        const int error = errno;
        // Only a port in use moves on to the next one; any other failure, such as EACCES, ends the
        // search.
        if (error != EADDRINUSE) {
            throw std::runtime_error("Cannot bind a UDP source port below " + std::to_string(limit) + ": " +
                                     transport_io::errorText(error) + (error == EACCES ? " (only root may)" : ""));
        }
    }
    throw std::runtime_error("No free UDP source port below " + std::to_string(limit));
}

}  // namespace transport_udp
