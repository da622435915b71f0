#pragma once
// Rate-limited reporter for standard error, shared by every service thread.
// A key's first message in a window is written verbatim; repeats in the same
// window are only counted, and the count is written when the key next speaks
// after its window has turned.

#include <chrono>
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

    // Writes `message` unless `key` has already spoken in the current window.
    void report(std::string_view key, std::string_view message);

private:
    struct Window {
        Clock::time_point start;
        std::uint64_t suppressed = 0;
    };
    std::mutex m_mutex;  // every service thread reports
    std::unordered_map<std::string, Window> m_windows;
    std::ostream& m_out;
    const Clock::duration m_window;
    std::function<Clock::time_point()> m_now;  // tests drive time themselves
};

// The process-wide reporter on standard error (10 s windows).
Diagnostics& reporter();

}  // namespace qnova_lib
