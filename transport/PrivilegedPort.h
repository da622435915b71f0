#pragma once
// How the UDP transports tell the agent's own datagrams from a local user's:
// only root may bind a port below the kernel's unprivileged-port limit, so the
// exporter sends from such a port and the listener accepts nothing else.
// Called on the start-up thread (set-up) and by listeners on their thread.

#include <sys/socket.h>

#include <set>

namespace transport_udp {

// The first port any user may bind, from
// /proc/sys/net/ipv4/ip_unprivileged_port_start (per network namespace).
// Kernels before 4.11 have no such file and fix the limit at 1024. Throws
// std::runtime_error when the file exists but cannot be read.
int unprivilegedPortStart();

// Binds datagram socket `fd` to `local` (a loopback address of the socket's
// family; its port is overwritten) with the highest port below
// unprivilegedPortStart() that is neither in use nor in `reserved`, and
// returns that port. The top of the privileged range is taken first: the
// well-known services the system may still start sit low in it. Throws
// std::runtime_error when the process may not bind privileged ports or every
// one is taken.
int bindPrivilegedPort(int fd, const sockaddr* local, socklen_t length, const std::set<int>& reserved);

}  // namespace transport_udp
