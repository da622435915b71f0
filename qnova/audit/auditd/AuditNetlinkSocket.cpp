#include "qnova/audit/auditd/AuditNetlinkSocket.h"

#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "qnova/lib/utils/Diagnostics.h"

namespace qnova_audit {

namespace {

constexpr std::string_view REPORT_KEY = "auditd";

// The kernel answers a status request at once; the bound only keeps a kernel
// without audit support from holding the caller.
constexpr std::chrono::milliseconds STATUS_WAIT{1000};

}  // namespace

AuditNetlinkSocket::AuditNetlinkSocket(Subscription subscription)
    : m_fd(audit_open()), m_reply(std::make_unique<audit_reply>()) {
    if (!m_fd) {
        throw std::runtime_error("failed to open the audit socket: ");
    }
    if (subscription == Subscription::AuditPid && takeAuditPid()) {
        return;
    }
    if (!joinReadLog()) {
        throw std::runtime_error("failed to create subscription");
    }
}

AuditNetlinkSocket::~AuditNetlinkSocket() {
    // The kernel would notice the closed socket only at its next failed send, and
    // until then no daemon could take the pid.
    if (m_holdsAuditPid) {
        audit_set_pid(m_fd.get(), 0, WAIT_NO);
    }
}

bool AuditNetlinkSocket::joinReadLog() noexcept {
    // Joining by bind, not by setsockopt: the kernel skips, in a broadcast, every
    // socket whose port id equals the sender's, and the kernel sends as port 0,
    // which is also the id of a socket never bound nor used to send.
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_pid = 0;  // the kernel picks a free port id
    address.nl_groups = 1u << (AUDIT_NLGRP_READLOG - 1);
    return ::bind(m_fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

bool AuditNetlinkSocket::takeAuditPid() noexcept {
    const std::optional<audit_status> status = readStatus();
    if (!status) {
        return false;
    }
    if (status->pid != 0) {
        qnova_lib::reporter().report(
            REPORT_KEY, "an audit daemon holds the audit pid; reading the read-only log group instead");
        return false;
    }
    // WAIT_NO: the kernel's answer is checked by the send itself, and waiting for
    // a further reply would swallow the first record sent to the new pid. The
    // kernel refuses (EEXIST) if a daemon took the pid since the status was read.
    if (audit_set_pid(m_fd.get(), static_cast<std::uint32_t>(::getpid()), WAIT_NO) <= 0) {
        return false;
    }
    m_holdsAuditPid = true;
    return true;
}

AuditNetlinkSocket::Received AuditNetlinkSocket::receive(std::string& line) {
    // audit_get_reply takes one whole datagram (up to MAX_AUDIT_MESSAGE_LENGTH),
    // retries EINTR and rejects senders other than the kernel.
    const int rc = audit_get_reply(m_fd.get(), m_reply.get(), GET_REPLY_NONBLOCKING, 0);
    if (rc > 0) {
        const int type = m_reply->type;
        // Below the first user message type lie the replies to requests; REPLACE
        // is the kernel's binary probe of the audit pid's socket.
        if (type < AUDIT_FIRST_USER_MSG || type == AUDIT_REPLACE) {
            return Received::Other;
        }
        // The kernel fills nlmsg_len differently for unicast and multicast, so the
        // payload length comes from the datagram's size.
        const int payload = rc - static_cast<int>(NLMSG_HDRLEN);
        const std::size_t size =
            payload <= 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(payload), MAX_AUDIT_MESSAGE_LENGTH);
        line = toAuditLine(type, std::string_view(m_reply->msg.data, size));
        return Received::Record;
    }
    switch (-rc) {
        case EAGAIN:
            return Received::Nothing;
        case ENOBUFS:
            return Received::Lost;
        case EINVAL:  // not sent by the kernel
        case EPROTO:  // bad address size
        case EBADE:   // malformed netlink header
        case EFBIG:   // larger than an audit message can be
            qnova_lib::reporter().report(REPORT_KEY, "dropped a malformed or foreign audit netlink message");
            return Received::Other;
        default:
            throw std::runtime_error("failed to receive data from the socket");
    }
}

std::string AuditNetlinkSocket::toAuditLine(int type, std::string_view payload) {
    std::string line = "type=";
    if (const char* name = audit_msg_type_to_name(type)) {
        line += name;
    } else {
        line += "UNKNOWN[" + std::to_string(type) + "]";
    }
    line += " msg=";
    payload = payload.substr(0, payload.find('\0'));
    line.reserve(line.size() + payload.size() + 1);
    // A user message carries text of the sender's choosing; a newline in it would
    // end the line early and let the rest pass for a record of its own.
    for (const char c : payload) {
        line += c == '\n' ? ' ' : c;
    }
    line += '\n';
    return line;
}

std::optional<audit_status> AuditNetlinkSocket::readStatus() {
    qnova_lib::UniqueFd fd(audit_open());
    if (!fd || audit_request_status(fd.get()) <= 0) {
        return std::nullopt;
    }
    auto reply = std::make_unique<audit_reply>();
    const auto deadline = std::chrono::steady_clock::now() + STATUS_WAIT;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return std::nullopt;
        }
        pollfd ready{fd.get(), POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR) {
            continue;
        }
        if (polled <= 0) {
            return std::nullopt;
        }
        const int rc = audit_get_reply(fd.get(), reply.get(), GET_REPLY_NONBLOCKING, 0);
        if (rc == -EAGAIN) {
            continue;
        }
        if (rc <= 0) {
            return std::nullopt;
        }
        if (reply->type == AUDIT_GET) {
            return *reply->status;
        }
        if (reply->type == NLMSG_ERROR && reply->error->error != 0) {
            return std::nullopt;
        }
    }
}

}  // namespace qnova_audit
