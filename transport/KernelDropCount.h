#pragma once
// Running total of the datagrams the kernel dropped at one receiving socket,
// kept from readings of the kernel's own drop counter. The counter is 32 bits
// wide and runs from the socket's start, and its readings come from two
// places: SO_MEMINFO, read at the time of the call, and SO_RXQ_OVFL, stamped
// on each datagram when it was queued. A datagram read after later drops
// therefore carries an older value than one already seen, so readings do not
// arrive in order. Owned by its UDPSocket and used by that socket's thread.

#include <cstdint>

class KernelDropCount {
public:
    // Takes one reading of the counter; returns whether the total grew. Only
    // a reading ahead of the newest one seen adds to the total: the step is
    // taken as a signed 32-bit difference, so a wrap of the counter counts
    // forward and an older reading is no drop.
    bool note(std::uint32_t counter) {
        const auto step = static_cast<std::int32_t>(counter - m_newest);
        if (step <= 0) {
            return false;
        }
        m_total += static_cast<std::uint64_t>(step);
        m_newest = counter;
        return true;
    }

    std::uint64_t total() const { return m_total; }

private:
    std::uint32_t m_newest = 0;  // the counter is 0 when the socket is made
    std::uint64_t m_total = 0;
};
