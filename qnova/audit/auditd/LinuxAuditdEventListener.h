#pragma once
// Event source of the process executions that the kernel's audit subsystem
// reports (for the audit rules the host has loaded): records read from the audit
// netlink socket on a reader thread of its own and assembled by the audit parsing
// library into one "Process_Creation" event per execve or execveat that ran. One
// service thread polls getLogs; the callback runs on the thread that feeds the
// parser.

#include <auparse.h>

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "dto/EventDto.h"
#include "qnova/audit/auditd/AuditNetlinkSocket.h"
#include "qnova/lib/utils/UniqueFd.h"
#include "transport/IEventListener.h"

namespace qnova_audit {

// Registered with the parser; `userData` is the listener that owns the parser.
// Turns every assembled event of an exec that ran into an event in that
// listener's batch:
// process ids and executable from the SYSCALL record, arguments from the EXECVE
// records, the C library's ctime text of the event time (newline kept).
void AuparseCallback(auparse_state_t* au, auparse_cb_event_t cbEventType, void* userData);

class LinuxAuditdEventListener : public IEventListener {
public:
    // The process-wide listener on the read-only log group, built on first use.
    static LinuxAuditdEventListener& getInstance();

    // Opens and subscribes the socket, makes the parser, then starts the reader.
    // Throws std::runtime_error with the messages of AuditNetlinkSocket, "failed
    // to initialize parser" or "failed to create the reader's stop signal";
    // nothing stays open when it throws.
    explicit LinuxAuditdEventListener(
        AuditNetlinkSocket::Subscription subscription = AuditNetlinkSocket::Subscription::ReadLog);
    // A listener without socket or reader: records arrive only through feed().
    static std::unique_ptr<LinuxAuditdEventListener> withoutSocket();

    ~LinuxAuditdEventListener() override;
    LinuxAuditdEventListener(const LinuxAuditdEventListener&) = delete;
    LinuxAuditdEventListener& operator=(const LinuxAuditdEventListener&) = delete;

    // Hands out, and clears, every event that arrived since the last call; waits
    // up to about a second when none has, also once the reader has ended. When
    // the reader has failed and nothing arrived in that wait, throws the
    // reader's error.
    std::vector<dto::EventDto> getLogs() override;
    // Replaces the waiting batch.
    void setLogs(std::vector<dto::EventDto> logs);

    // Audit log text ("type=SYSCALL msg=audit(...): ...\n" lines) for the parser
    // of a listener without socket. Throws std::runtime_error "failed to feed
    // audit records" when the parser fails.
    void feed(std::string_view auditText);
    // Completes the events the parser still holds open.
    void flush();

    // Stops and joins the reader, then closes the socket (giving back the audit
    // pid if it was taken). Later calls, and calls from other threads at the
    // same time, do nothing more. Not from the reader thread.
    void AuditClose();

private:
    struct NoSocket {};
    explicit LinuxAuditdEventListener(NoSocket);

    struct AuparseDeleter {
        void operator()(auparse_state_t* au) const noexcept { auparse_destroy(au); }
    };
    using AuparsePtr = std::unique_ptr<auparse_state_t, AuparseDeleter>;

    void AuditSubscribe(AuditNetlinkSocket::Subscription subscription);
    void initParser();
    void ReadAndParse();
    void drainSocket(std::string& line);
    void feedParser(std::string_view text);
    void append(std::vector<dto::EventDto> events);

    friend void AuparseCallback(auparse_state_t*, auparse_cb_event_t, void*);

    std::mutex m_mutex;  // guards the three fields below: reader and poller meet here
    std::condition_variable m_arrived;
    std::vector<dto::EventDto> m_logs;
    std::exception_ptr m_readerError;
    // Held through AuditClose: the reader is joined and the socket released once.
    // Never taken by the reader, which takes m_mutex while it is being joined.
    std::mutex m_closeMutex;

    // Acquired in this order, released in reverse, all before the batch above
    // that the parser's callback writes to; the reader is joined first of all.
    std::unique_ptr<AuditNetlinkSocket> m_socket;
    AuparsePtr m_parser;
    qnova_lib::UniqueFd m_wake;  // eventfd: wakes the reader to stop
    std::thread m_reader;
};

}  // namespace qnova_audit
