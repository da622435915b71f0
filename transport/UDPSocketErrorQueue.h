#pragma once
// The error queue of one sending UDP socket (IP_RECVERR on): an entry for each
// ICMP error that came back for a datagram, quoting the datagram's first
// bytes. Each such error also fails the socket's next send as its pending
// error, on a datagram that never left. This class reads the entries, counts
// and reports each datagram they stand for once, under the cause the entry
// names, and tells the sender whether a failed send was failed by one of them.
// Owned by the sending UDPSocket and used by its service's thread only.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

class UDPSocketErrorQueue {
public:
    // Entries read per look at most: more than one call of sends can bring
    // back, so that errors arriving faster than they are read cannot hold the
    // sender in the look. What is left waits for the next look.
    static constexpr std::size_t LOOK_LIMIT = 512;
    // Bytes of a datagram that an ICMP error quotes at most: 1,280 bytes of
    // IPv6 error less its own headers and the quoted IPv6 and UDP headers;
    // over IPv4, 576 bytes less the same headers of IPv4.
    static constexpr std::size_t QUOTE_BYTES = 1280 - 40 - 8 - 40 - 8;
    static constexpr std::size_t QUOTE_BYTES_IPV4 = 576 - 20 - 8 - 20 - 8;
    // Datagrams lost by their own send that are remembered for answers that
    // come late: one call of sends can lose that many, all answered later.
    static constexpr std::size_t LATE_OWN_LIMIT = 256;
    // What one entry costs the socket's receive buffer at most: the kernel
    // charges the error's whole packet, at most 1,280 bytes of IPv6 and its
    // buffer's own head, well within a page.
    static constexpr std::size_t ENTRY_COST = 4096;

    // The cause an entry names, as reported.
    struct Cause {
        const char* name;
        const char* key;  // its reports' key, beside the socket's own
    };

    // What one look found about the send that failed just before it.
    struct Verdict {
        bool earlier = false;         // failed by an error for an earlier datagram
        const char* cause = nullptr;  // that error's cause, when one was read
        std::size_t read = 0;         // ICMP entries the look read
    };

    // `reportKey` and `port` name the sender in reports; `family` is the
    // socket's, which bounds what an entry quotes.
    UDPSocketErrorQueue(std::string reportKey, int port);
    void setFamily(int family);

    // Reads what the queue of `fd` holds now. `failing` is the datagram whose
    // send failed just before, or null; `error` that send's errno, 0 when it
    // was not told (sendmmsg drops the error of a datagram after one that
    // went out). An entry is the answer of a datagram lost by its own send
    // when it quotes one whose answers are still due (`failing` included),
    // and is counted in `lostTotal` and reported otherwise.
    Verdict look(int fd, const std::string_view* failing, int error, std::uint64_t& lostTotal);
    // One more send of the failing datagram reached a local firewall, which
    // answers it with an ICMP error if it rejects rather than drops.
    void ownTry() { ++m_due; }
    // The failing datagram went out after all, or is lost for another
    // cause: answers still due for it are no longer waited for.
    void settleOther();
    // The failing datagram `text` is lost by its own send, refused by a local
    // firewall. Its answers still due are remembered, so that they are not
    // counted again when they come late (a busy host). Returns the cause its
    // answer named, or null when none has come.
    const char* settleOwn(std::string_view text);
    // `count` datagrams went out. An answer that would quote one of them
    // could be its refusal as well as a remembered datagram's late answer,
    // and a firewall that drops answers none: remembered datagrams alike
    // them are forgotten, so that no refusal of theirs goes uncounted.
    void wentOut(const std::string_view* texts, std::size_t count);
    static Cause causeOf(std::uint8_t origin, std::uint8_t type, std::uint8_t code);

private:
    struct Entry {
        int error;
        Cause cause;
    };
    void report(const std::vector<Entry>& lost, std::uint64_t& lostTotal) const;
    // Whether an entry quoting `quote` is a late answer of a datagram already
    // counted by its own send; then it is taken off the list.
    bool takeLateOwn(std::string_view quote);
    // Whether the queue of `fd` was too full for one more entry before its
    // first entry was read: the kernel then drops entries unseen.
    static bool queueWasFull(int fd);

    std::string m_reportKey;
    int m_port;
    std::size_t m_quoteBytes = QUOTE_BYTES;
    std::vector<Entry> m_lost;   // one look's entries for datagrams that left
    // The failing datagram: sends of it that reached the firewall and are not
    // yet answered, and the cause its first answer named.
    std::size_t m_due = 0;
    const char* m_answer = nullptr;
    // Datagrams lost by their own send whose answers may still come, oldest
    // first: their first bytes, and how many answers of theirs may come.
    struct Own {
        std::string quote;
        std::size_t left;
    };
    std::deque<Own> m_lateOwn;
};
