#pragma once
// Rate-limited reporter for standard error, shared by every service thread.
// A key's first message in a window is written verbatim; repeats in the same
// window are held back, and when the window ends the key's count of dropped
// repeats is written, then the latest of them verbatim. Loss reporters put
// running totals in their messages, so the last line of a key is its total.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qnova_lib {

class Diagnostics {
public:
    using Clock = std::chrono::steady_clock;

    Diagnostics(std::ostream& out, Clock::duration window,
                std::function<Clock::time_point()> now = &Clock::now);

    // Writes `message` unless `key` has already spoken in the current window;
    // then it is held back until the window ends (the latest one per key).
    // A key whose window has ended writes what it held back first.
    void report(std::string_view key, std::string_view message);

    // Ends every window that has run its length, writing what its key held
    // back. Without it a held-back total would wait for the key's next
    // report, which may never come once a loss has stopped: every service
    // loop calls it after each pass.
    void flush();
    // Writes what every key holds back now, whether or not its window has
    // ended: a loop that stops leaves no total unsaid.
    void flushAll();
    // Writes what every key holds back, then takes no more reports: the
    // process is ending, and what its stop says must be the last lines
    // whatever the other threads are still doing. Later reports are dropped.
    void seal();
    // A line written as it is, never held back or folded with another, even
    // after seal(): the stop's own last words.
    void writeLast(std::string_view line);

private:
    struct Window {
        Clock::time_point start;
        std::uint64_t heldBack = 0;  // messages not written in this window
        std::string latest;          // the last of them
    };
    // Writes what the keys whose window has ended hold back, or with
    // `everything` what every key holds back.
    void writeHeldBack(bool everything);
    // Writes the count of the held-back messages that are dropped and the
    // latest one, and starts the key's next window at `now` with it. Holds
    // m_mutex.
    void writeHeldBack(std::string_view key, Window& window, Clock::time_point now);

    std::mutex m_mutex;  // every service thread reports
    bool m_sealed = false;
    std::unordered_map<std::string, Window> m_windows;
    // Keys holding a message back: flush() after every pass of every service
    // is then a load of this count while nothing waits.
    std::atomic<std::size_t> m_holding{0};
    std::ostream& m_out;
    const Clock::duration m_window;
    std::function<Clock::time_point()> m_now;  // tests drive time themselves
};

// The process-wide reporter on standard error (10 s windows).
Diagnostics& reporter();

}  // namespace qnova_lib
