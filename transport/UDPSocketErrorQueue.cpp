#include "transport/UDPSocketErrorQueue.h"

#include <linux/errqueue.h>
#include <linux/sock_diag.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "qnova/lib/utils/Diagnostics.h"
#include "transport/OutputFile.h"
#include "transport/WriteAll.h"

namespace {

// Any code of the type.
constexpr int ANY_CODE = -1;

struct CauseRow {
    std::uint8_t origin;
    std::uint8_t type;
    int code;
    UDPSocketErrorQueue::Cause cause;
};

// A port with nothing bound keeps the key and words its reports had before
// other causes were told apart.
constexpr UDPSocketErrorQueue::Cause PORT_UNREACHABLE{"nothing listens on the port", "refused"};

// The ICMP and ICMPv6 errors a datagram can come back with, by the names of
// their standards. The key is the name, so that one cause does not mute
// another in the reporter; errors it does not know share one key, so that
// forged types and codes cannot make keys without end.
constexpr CauseRow CAUSES[] = {
    {SO_EE_ORIGIN_ICMP, ICMP_DEST_UNREACH, ICMP_NET_UNREACH, {"net unreachable", nullptr}},
    {SO_EE_ORIGIN_ICMP, ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, {"host unreachable", nullptr}},
    {SO_EE_ORIGIN_ICMP, ICMP_DEST_UNREACH, ICMP_PROT_UNREACH, {"protocol unreachable", nullptr}},
    {SO_EE_ORIGIN_ICMP, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, PORT_UNREACHABLE},
    {SO_EE_ORIGIN_ICMP, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, {"fragmentation needed", nullptr}},
    {SO_EE_ORIGIN_ICMP, ICMP_DEST_UNREACH, ICMP_SR_FAILED, {"source route failed", nullptr}},
    {SO_EE_ORIGIN_ICMP, ICMP_DEST_UNREACH, ICMP_NET_UNKNOWN, {"net unknown", nullptr}},
    {SO_EE_ORIGIN_ICMP, ICMP_DEST_UNREACH, ICMP_HOST_UNKNOWN, {"host unknown", nullptr}},
    {SO_EE_ORIGIN_ICMP, ICMP_DEST_UNREACH, ICMP_HOST_ISOLATED, {"source host isolated", nullptr}},
    {SO_EE_ORIGIN_ICMP, ICMP_DEST_UNREACH, ICMP_NET_ANO, {"net administratively prohibited", nullptr}},
    {SO_EE_ORIGIN_ICMP, ICMP_DEST_UNREACH, ICMP_HOST_ANO, {"host administratively prohibited", nullptr}},
    {SO_EE_ORIGIN_ICMP, ICMP_DEST_UNREACH, ICMP_NET_UNR_TOS, {"net unreachable for the type of service", nullptr}},
    {SO_EE_ORIGIN_ICMP, ICMP_DEST_UNREACH, ICMP_HOST_UNR_TOS, {"host unreachable for the type of service", nullptr}},
    {SO_EE_ORIGIN_ICMP, ICMP_DEST_UNREACH, ICMP_PKT_FILTERED, {"administratively prohibited", nullptr}},
    {SO_EE_ORIGIN_ICMP, ICMP_DEST_UNREACH, ICMP_PREC_VIOLATION, {"host precedence violation", nullptr}},
    {SO_EE_ORIGIN_ICMP, ICMP_DEST_UNREACH, ICMP_PREC_CUTOFF, {"precedence cut-off", nullptr}},
    {SO_EE_ORIGIN_ICMP, ICMP_TIME_EXCEEDED, ANY_CODE, {"time exceeded", nullptr}},
    {SO_EE_ORIGIN_ICMP, ICMP_PARAMETERPROB, ANY_CODE, {"parameter problem", nullptr}},
    {SO_EE_ORIGIN_ICMP6, ICMP6_DST_UNREACH, ICMP6_DST_UNREACH_NOROUTE, {"net unreachable", nullptr}},
    {SO_EE_ORIGIN_ICMP6, ICMP6_DST_UNREACH, ICMP6_DST_UNREACH_ADMIN, {"administratively prohibited", nullptr}},
    {SO_EE_ORIGIN_ICMP6, ICMP6_DST_UNREACH, ICMP6_DST_UNREACH_BEYONDSCOPE,
     {"beyond the scope of the source address", nullptr}},
    {SO_EE_ORIGIN_ICMP6, ICMP6_DST_UNREACH, ICMP6_DST_UNREACH_ADDR, {"host unreachable", nullptr}},
    {SO_EE_ORIGIN_ICMP6, ICMP6_DST_UNREACH, ICMP6_DST_UNREACH_NOPORT, PORT_UNREACHABLE},
    {SO_EE_ORIGIN_ICMP6, ICMP6_DST_UNREACH, 5, {"source address failed policy", nullptr}},
    {SO_EE_ORIGIN_ICMP6, ICMP6_DST_UNREACH, 6, {"reject route", nullptr}},
    {SO_EE_ORIGIN_ICMP6, ICMP6_PACKET_TOO_BIG, ANY_CODE, {"packet too big", nullptr}},
    {SO_EE_ORIGIN_ICMP6, ICMP6_TIME_EXCEEDED, ANY_CODE, {"time exceeded", nullptr}},
    {SO_EE_ORIGIN_ICMP6, ICMP6_PARAM_PROB, ANY_CODE, {"parameter problem", nullptr}},
};

constexpr UDPSocketErrorQueue::Cause OTHER_CAUSE{"an ICMP error of another kind", "icmp"};

// Whether an entry quoting `quote` may stand for the datagram `text`.
bool quotes(std::string_view text, std::string_view quote) {
    return quote.size() <= text.size() && text.compare(0, quote.size(), quote) == 0;
}

}  // namespace

UDPSocketErrorQueue::UDPSocketErrorQueue(std::string reportKey, int port)
    : m_reportKey(std::move(reportKey)), m_port(port) {}

UDPSocketErrorQueue::Cause UDPSocketErrorQueue::causeOf(std::uint8_t origin, std::uint8_t type, std::uint8_t code) {
    for (const CauseRow& row : CAUSES) {
        if (row.origin == origin && row.type == type && (row.code == ANY_CODE || row.code == code)) {
            return row.cause;
        }
    }
    return OTHER_CAUSE;
}

void UDPSocketErrorQueue::setFamily(int family) {
    m_quoteBytes = family == AF_INET ? QUOTE_BYTES_IPV4 : QUOTE_BYTES;
}

UDPSocketErrorQueue::Verdict UDPSocketErrorQueue::look(int fd, const std::string_view* failing, int error,
                                                       std::uint64_t& lostTotal) {
    Verdict verdict;
    bool full = false;
    m_lost.clear();
    char quoted[QUOTE_BYTES];
    for (std::size_t read = 0; read < LOOK_LIMIT;) {
        struct Control {
            alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(sock_extended_err) + sizeof(sockaddr_in6))];
        } control;
        iovec io{quoted, sizeof quoted};
        msghdr message{};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control.bytes;
        message.msg_controllen = sizeof control.bytes;
        const ssize_t got = ::recvmsg(fd, &message, MSG_ERRQUEUE | MSG_DONTWAIT);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (read++ == 0) {
            // Only a look that finds something pays for the question.
            full = queueWasFull(fd);
        }
        const std::string_view quote(quoted, static_cast<std::size_t>(got));
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (!((c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR) ||
                  (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_RECVERR))) {
                continue;
            }
            sock_extended_err entry{};
            std::memcpy(&entry, CMSG_DATA(c), sizeof entry);
            // A local entry (a datagram too large) belongs to the send that
            // failed on it and told so; it is no pending error either.
            if (entry.ee_origin != SO_EE_ORIGIN_ICMP && entry.ee_origin != SO_EE_ORIGIN_ICMP6) {
                continue;
            }
            ++verdict.read;
            const Entry found{static_cast<int>(entry.ee_errno), causeOf(entry.ee_origin, entry.ee_type, entry.ee_code)};
            // The kernel queues the entry before it makes the error pending,
            // so an error that failed a send has its entry here.
            if (error != 0 && found.error == error && !verdict.earlier) {
                verdict.earlier = true;
                verdict.cause = found.cause.name;
            }
            // Answers come in the order of the sends they answer, so those
            // of datagrams lost before the failing one come first.
            if (takeLateOwn(quote)) {
                continue;
            }
            if (m_due > 0 && failing != nullptr && quotes(*failing, quote)) {
                --m_due;
                if (m_answer == nullptr) {
                    m_answer = found.cause.name;
                }
                continue;
            }
            m_lost.push_back(found);
        }
    }
    if (error == ECONNREFUSED && verdict.read == 0) {
        // Only an ICMP error fails a UDP send so; its entry was dropped (a
        // full queue drops entries), and the error itself says one refusal.
        m_lost.push_back({ECONNREFUSED, PORT_UNREACHABLE});
        verdict.earlier = true;
        verdict.cause = PORT_UNREACHABLE.name;
    }
    report(m_lost, lostTotal);
    if (full) {
        qnova_lib::reporter().report(m_reportKey + " queue",
                                     "UDP exporter to port " + std::to_string(m_port) +
                                         ": its error queue was full, so the kernel may have dropped refusals "
                                         "unseen: the " +
                                         std::to_string(lostTotal) +
                                         " datagrams counted lost since the agent started may be short");
    }
    return verdict;
}

bool UDPSocketErrorQueue::queueWasFull(int fd) {
    // The first entry is read already: had the queue room for one more
    // before it, with that entry's room counted too, nothing was dropped,
    // as the queue only grows between looks.
    std::uint32_t memory[SK_MEMINFO_VARS]{};
    socklen_t length = sizeof memory;
    if (::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, memory, &length) != 0 ||
        length <= SK_MEMINFO_RCVBUF * sizeof memory[0]) {
        return false;
    }
    return std::size_t{memory[SK_MEMINFO_RMEM_ALLOC]} + 2 * ENTRY_COST >= memory[SK_MEMINFO_RCVBUF];
}

void UDPSocketErrorQueue::settleOther() {
    m_due = 0;
    m_answer = nullptr;
}

const char* UDPSocketErrorQueue::settleOwn(std::string_view text) {
    const char* cause = m_answer;
    if (m_due > 0) {
        if (m_lateOwn.size() == LATE_OWN_LIMIT) {
            m_lateOwn.pop_front();
        }
        m_lateOwn.push_back({std::string(text.substr(0, m_quoteBytes)), m_due});
    }
    settleOther();
    return cause;
}

void UDPSocketErrorQueue::wentOut(const std::string_view* texts, std::size_t count) {
    if (m_lateOwn.empty()) {
        return;
    }
    for (std::size_t i = 0; i < count && !m_lateOwn.empty(); ++i) {
        const std::string_view quote = texts[i].substr(0, m_quoteBytes);
        m_lateOwn.erase(std::remove_if(m_lateOwn.begin(), m_lateOwn.end(),
                                       [&](const Own& own) { return quotes(own.quote, quote); }),
                        m_lateOwn.end());
    }
}

bool UDPSocketErrorQueue::takeLateOwn(std::string_view quote) {
    // The oldest first: answers come in the order of the sends they answer.
    for (auto it = m_lateOwn.begin(); it != m_lateOwn.end(); ++it) {
        if (quotes(it->quote, quote)) {
            if (--it->left == 0) {
                m_lateOwn.erase(it);
            }
            return true;
        }
    }
    return false;
}

void UDPSocketErrorQueue::report(const std::vector<Entry>& lost, std::uint64_t& lostTotal) const {
    // One report per cause; causes are few and static, so they are told
    // apart by their names' addresses.
    std::vector<bool> done(lost.size(), false);
    for (std::size_t i = 0; i < lost.size(); ++i) {
        if (done[i]) {
            continue;
        }
        std::size_t count = 0;
        for (std::size_t j = i; j < lost.size(); ++j) {
            if (lost[j].cause.name == lost[i].cause.name) {
                done[j] = true;
                ++count;
            }
        }
        const Cause& cause = lost[i].cause;
        qnova_lib::reporter().report(m_reportKey + " " + (cause.key != nullptr ? cause.key : cause.name),
                                     "UDP exporter to port " + std::to_string(m_port) + ": datagrams refused, " +
                                         transport_io::errorText(lost[i].error) + " (" + cause.name + "); " +
                                         transport_io::countLoss(lostTotal, count, "datagrams"));
    }
}
