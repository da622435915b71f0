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
    // IPv6 error less its own headers and the quoted IPv6 and UDP headers
    // (IPv4 quotes less).
    static constexpr std::size_t QUOTE_BYTES = 1280 - 40 - 8 - 40 - 8;
    // Datagrams lost by their own send that are remembered for answers that
    // come late: one call of sends can lose that many, all answered later.
    static constexpr std::size_t LATE_OWN_LIMIT = 256;

    // The cause an entry names, as reported.
    struct Cause {
        const char* name;
        const char* key;  // its reports' key, beside the socket's own
    };

    // What one look found about the send that failed just before it.
    struct Verdict {
        bool earlier = false;          // failed by an error for an earlier datagram
        const char* cause = nullptr;   // that error's cause, when one was read
    };

    // `reportKey` and `port` name the sender in reports.
    UDPSocketErrorQueue(std::string reportKey, int port);

    // Reads what the queue of `fd` holds now. `failed` is the datagram whose
    // send failed just before, or null; `error` that send's errno, 0 when
    // it was not told (sendmmsg drops the error of a datagram after one that
    // went out). Entries quoting `failed` may be its own and are held until
    // settleAsOthers or settleAsOwn says; every other entry is counted in
    // `lostTotal` and reported now.
    Verdict look(int fd, const std::string_view* failed, int error, std::uint64_t& lostTotal);
    // The failed datagram went out after all, or is lost for errors that
    // were not its own: the entries held for it stood for other datagrams.
    void settleAsOthers(std::uint64_t& lostTotal);
    // The failed datagram `text` is lost by its own send, refused by a local
    // firewall after `tries` failed sends: a rule that rejects answers each
    // with an ICMP error of its own, so up to `tries` entries held for it,
    // and as many later ones quoting it as its tries leave (a busy host
    // answers late), stand for it and are not counted again. Returns the
    // cause its own entry named, or null.
    const char* settleAsOwn(std::string_view text, std::size_t tries, std::uint64_t& lostTotal);

    static Cause causeOf(std::uint8_t origin, std::uint8_t type, std::uint8_t code);

private:
    struct Held {
        int error;
        Cause cause;
    };
    void report(const std::vector<Held>& lost, std::uint64_t& lostTotal) const;
    // Whether an entry quoting `quote` is a late one of a datagram already
    // counted by its own send; then it is taken off the list.
    bool takeLateOwn(std::string_view quote);

    std::string m_reportKey;
    int m_port;
    std::vector<Held> m_held;    // entries that quote the failed datagram
    std::vector<Held> m_lost;    // one look's entries for other datagrams
    // Datagrams lost by their own send whose entries may still come, oldest
    // first: their first bytes, and how many entries of theirs may come.
    struct Own {
        std::string quote;
        std::size_t left;
    };
    std::deque<Own> m_lateOwn;
};
