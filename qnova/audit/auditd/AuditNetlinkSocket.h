#pragma once
// The kernel's audit netlink socket, subscribed so that audit records reach it.
// Owned by LinuxAuditdEventListener; once built, only the listener's reader
// thread receives from it.

#include <libaudit.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qnova/lib/utils/UniqueFd.h"

namespace qnova_audit {

class AuditNetlinkSocket {
public:
    enum class Subscription {
        // A copy of every record through the kernel's read-only log group, beside
        // whatever daemon holds the audit pid. Needs CAP_AUDIT_READ.
        ReadLog,
        // Records sent to this process as the audit pid, taken only when no daemon
        // holds it (otherwise ReadLog) and given back on close. Needs
        // CAP_AUDIT_CONTROL.
        AuditPid,
    };

    enum class Received {
        Record,   // `line` holds one audit text line
        Other,    // a reply or a rejected message: nothing to parse
        Lost,     // the receive buffer overflowed and the kernel dropped records
        Nothing,  // nothing is waiting
    };

    // Throws std::runtime_error "failed to open the audit socket: " when no socket
    // opens, "failed to create subscription" when the kernel refuses to deliver.
    explicit AuditNetlinkSocket(Subscription subscription);
    ~AuditNetlinkSocket();
    AuditNetlinkSocket(const AuditNetlinkSocket&) = delete;
    AuditNetlinkSocket& operator=(const AuditNetlinkSocket&) = delete;

    int fd() const noexcept { return m_fd.get(); }
    bool holdsAuditPid() const noexcept { return m_holdsAuditPid; }

    // Takes one whole message without blocking. Throws std::runtime_error
    // "failed to receive data from the socket" when the socket itself fails.
    Received receive(std::string& line);

    // A netlink audit message as the audit text line the parser reads:
    // "type=NAME msg=<payload>\n".
    static std::string toAuditLine(int type, std::string_view payload);

    // The kernel's audit status, asked for on a socket of its own; empty when the
    // kernel does not answer (no CAP_AUDIT_CONTROL, no audit support).
    static std::optional<audit_status> readStatus();

private:
    bool joinReadLog() noexcept;
    bool takeAuditPid() noexcept;

    qnova_lib::UniqueFd m_fd;
    bool m_holdsAuditPid = false;
    // A whole message of up to MAX_AUDIT_MESSAGE_LENGTH bytes: too large to sit on
    // the reader's stack at every call.
    std::unique_ptr<audit_reply> m_reply;
};

}  // namespace qnova_audit
