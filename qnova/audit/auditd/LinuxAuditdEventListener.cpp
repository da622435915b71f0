#include "qnova/audit/auditd/LinuxAuditdEventListener.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include "qnova/lib/utils/Diagnostics.h"

namespace qnova_audit {

namespace {

// A service loop that finds nothing comes back about once a second.
constexpr std::chrono::seconds POLL_WAIT{1};
// How often an idle reader lets the parser close events whose end-of-event record
// never came, and how many messages it takes before it looks at the stop signal.
constexpr int AGE_INTERVAL_MS = 1000;
constexpr int MESSAGES_PER_WAKE = 256;

}  // namespace

LinuxAuditdEventListener& LinuxAuditdEventListener::getInstance() {
    // The reader may report until the instance's destructor joins it at exit, so
    // the reporter is built first and thereby destroyed after.
    qnova_lib::reporter();
    static LinuxAuditdEventListener instance;
    return instance;
}

LinuxAuditdEventListener::LinuxAuditdEventListener(AuditNetlinkSocket::Subscription subscription) {
    AuditSubscribe(subscription);
    initParser();
    m_wake = qnova_lib::UniqueFd(::eventfd(0, EFD_CLOEXEC));
    if (!m_wake) {
        throw std::runtime_error("failed to create the reader's stop signal");
    }
    // Last: the reader calls back into a fully built object.
    m_reader = std::thread(&LinuxAuditdEventListener::ReadAndParse, this);
}

LinuxAuditdEventListener::LinuxAuditdEventListener(NoSocket) { initParser(); }

std::unique_ptr<LinuxAuditdEventListener> LinuxAuditdEventListener::withoutSocket() {
    return std::unique_ptr<LinuxAuditdEventListener>(new LinuxAuditdEventListener(NoSocket{}));
}

LinuxAuditdEventListener::~LinuxAuditdEventListener() { AuditClose(); }

void LinuxAuditdEventListener::AuditSubscribe(AuditNetlinkSocket::Subscription subscription) {
    m_socket = std::make_unique<AuditNetlinkSocket>(subscription);
}

void LinuxAuditdEventListener::initParser() {
    m_parser.reset(auparse_init(AUSOURCE_FEED, nullptr));
    if (!m_parser) {
        throw std::runtime_error("failed to initialize parser");
    }
    // Arguments and paths are handed on as the bytes they are, not escaped for a
    // terminal; the event writer repairs what is not UTF-8.
    auparse_set_escape_mode(m_parser.get(), AUPARSE_ESC_RAW);
    auparse_add_callback(m_parser.get(), &AuparseCallback, this, nullptr);
}

void LinuxAuditdEventListener::AuditClose() {
    // A second caller, at once or later, finds the reader joined and the
    // socket gone; joining one thread twice would end the process.
    std::lock_guard<std::mutex> closing(m_closeMutex);
    if (m_reader.joinable()) {
        const std::uint64_t one = 1;
        // An eventfd write fails only when its counter is full, and then the reader
        // is already being woken.
        [[maybe_unused]] const ssize_t written = ::write(m_wake.get(), &one, sizeof one);
        m_reader.join();
    }
    m_socket.reset();
}

std::vector<dto::EventDto> LinuxAuditdEventListener::getLogs() {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The reader's end does not cut the wait short: a service loop polling a
    // listener whose reader has stopped would otherwise spin, and an error
    // rethrown at once on every call would spin it through its reports.
    m_arrived.wait_for(lock, POLL_WAIT, [this] { return !m_logs.empty(); });
    if (m_logs.empty() && m_readerError) {
        std::rethrow_exception(m_readerError);
    }
    return std::exchange(m_logs, {});
}

void LinuxAuditdEventListener::setLogs(std::vector<dto::EventDto> logs) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_logs = std::move(logs);
    }
    m_arrived.notify_all();
}

void LinuxAuditdEventListener::append(std::vector<dto::EventDto> events) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_logs.insert(m_logs.end(), std::make_move_iterator(events.begin()),
                      std::make_move_iterator(events.end()));
    }
    m_arrived.notify_all();
}

void LinuxAuditdEventListener::feed(std::string_view auditText) {
    // With a socket the parser belongs to the reader thread.
    if (m_socket) {
        throw std::runtime_error("audit text can only be fed to a listener without a socket");
    }
    feedParser(auditText);
    auparse_feed_age_events(m_parser.get());
}

void LinuxAuditdEventListener::flush() {
    if (m_socket) {
        throw std::runtime_error("audit text can only be fed to a listener without a socket");
    }
    auparse_flush_feed(m_parser.get());
}

void LinuxAuditdEventListener::feedParser(std::string_view text) {
    if (auparse_feed(m_parser.get(), text.data(), text.size()) < 0) {
        throw std::runtime_error("failed to feed audit records");
    }
}

void LinuxAuditdEventListener::ReadAndParse() {
    try {
        std::string line;
        pollfd ready[2] = {{m_socket->fd(), POLLIN, 0}, {m_wake.get(), POLLIN, 0}};
        for (;;) {
            const int polled = ::poll(ready, 2, AGE_INTERVAL_MS);
            if (polled < 0) {
                if (errno == EINTR) {
                    continue;
                }
                throw std::runtime_error("failed to receive data from the socket");
            }
            if (ready[1].revents != 0) {
                break;
            }
            // POLLERR too: an overflow is reported as an error on the socket, and the
            // receive turns it into a count of lost records.
            if (ready[0].revents != 0) {
                drainSocket(line);
            }
            // The parser completes an event on its end-of-event record only when it
            // looks at its open events again; this also closes events whose end
            // never comes (a few seconds after their time).
            auparse_feed_age_events(m_parser.get());
        }
    } catch (...) {
        // Leaving the thread would end the process; the poller gets the error
        // from getLogs instead, once it has taken what arrived before.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_readerError = std::current_exception();
    }
    // Events still open when the reader stops are delivered, not dropped.
    auparse_flush_feed(m_parser.get());
}

void LinuxAuditdEventListener::drainSocket(std::string& line) {
    for (int taken = 0; taken < MESSAGES_PER_WAKE; ++taken) {
        switch (m_socket->receive(line)) {
            case AuditNetlinkSocket::Received::Record:
                feedParser(line);
                break;
            case AuditNetlinkSocket::Received::Lost:
                qnova_lib::reporter().report(
                    "auditd-lost", "audit records were lost: the audit socket's receive buffer overflowed");
                break;
            case AuditNetlinkSocket::Received::Other:
                break;
            case AuditNetlinkSocket::Received::Nothing:
                return;
        }
    }
}

}  // namespace qnova_audit
