#pragma once
// Events and loopback helpers shared by the transport tests.

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "dto/EventDto.h"
#include "qnova/lib/utils/UniqueFd.h"
#include "transport/UDPSocketEventListener.h"

namespace transport_test {

// A process-creation event told apart by `n`; `padding` bytes of argument
// text make it as large as a test needs.
inline dto::EventDto processEvent(std::uint32_t n, std::size_t padding = 0) {
    dto::EventDto e;
    e.timestamp = "2026-01-02T03:04:05Z";
    e.message = dto::PROCESSCREATIONLABEL;
    e.tag = "0.0.0";
    e.hostname = "host";
    e.ip = "10.0.0.1";
    e.osType = "linux";
    e.osVersion = "6.1";
    ProcessCreationDto::ProcessCreation p;
    p.parentPid = 1;
    p.pid = n;
    p.executable = "/bin/echo";
    p.parentExecutable = "bash";
    p.args = {"/bin/echo", std::to_string(n), std::string(padding, 'a')};
    p.userName = "root";
    p.argsCount = 3;
    e.payload = p;
    return e;
}

inline std::vector<dto::EventDto> processEvents(std::uint32_t count, std::size_t padding = 0) {
    std::vector<dto::EventDto> events;
    for (std::uint32_t n = 0; n < count; ++n) {
        events.push_back(processEvent(n, padding));
    }
    return events;
}

// A listener on a loopback port nobody else holds. The port comes from the
// kernel (a socket bound to port 0 on the address the listener will take),
// and another try is made if someone grabs it in between.
namespace detail {

inline int kernelChosenPort() {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo(nullptr, "1", &hints, &list) != 0) {
        throw std::runtime_error("cannot resolve loopback");
    }
    int port = 0;
    for (addrinfo* a = list; a != nullptr && port == 0; a = a->ai_next) {
        qnova_lib::UniqueFd fd(::socket(a->ai_family, a->ai_socktype, a->ai_protocol));
        if (!fd) {
            continue;
        }
        sockaddr_storage address{};
        std::memcpy(&address, a->ai_addr, a->ai_addrlen);
        // Port 0 at the same offset in both families.
        reinterpret_cast<sockaddr_in&>(address).sin_port = 0;
        socklen_t length = a->ai_addrlen;
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) == 0 &&
            ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port = ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port);
        }
        break;
    }
    ::freeaddrinfo(list);
    if (port == 0) {
        throw std::runtime_error("no loopback port");
    }
    return port;
}

}  // namespace detail

inline std::unique_ptr<UDPSocketEventListener> listenerOnFreePort(std::shared_ptr<UDPSocketSenders> senders) {
    for (int attempt = 0;; ++attempt) {
        try {
            return std::make_unique<UDPSocketEventListener>(detail::kernelChosenPort(), senders);
        } catch (const std::runtime_error&) {
            if (attempt == 20) {
                throw;
            }
        }
    }
}

// Collects batches until `count` events have come or ten idle batches passed.
inline std::vector<dto::EventDto> receiveEvents(UDPSocketEventListener& listener, std::size_t count) {
    std::vector<dto::EventDto> events;
    for (int idle = 0; events.size() < count && idle < 10;) {
        auto batch = listener.getLogs();
        idle = batch.empty() ? idle + 1 : 0;
        events.insert(events.end(), batch.begin(), batch.end());
    }
    return events;
}

}  // namespace transport_test
