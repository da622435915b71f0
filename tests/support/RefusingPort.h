#pragma once
// A loopback TCP port that refuses connections: bound, never listening, for
// as long as the object lives. Stands in for a broker that is down.

#include <netinet/in.h>
#include <sys/socket.h>

#include <stdexcept>
#include <string>

#include "qnova/lib/utils/UniqueFd.h"

namespace qnova_test {

class RefusingPort {
public:
    RefusingPort() : m_socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (!m_socket || ::bind(m_socket.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::getsockname(m_socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("no loopback port to refuse connections on");
        }
        m_port = ntohs(address.sin_port);
    }
    // As Kafka's bootstrap servers.
    std::string servers() const { return "127.0.0.1:" + std::to_string(m_port); }

private:
    qnova_lib::UniqueFd m_socket;
    int m_port = 0;
};

}  // namespace qnova_test
