#include "qnova/lib/utils/Diagnostics.h"

#include <iostream>

namespace qnova_lib {

Diagnostics::Diagnostics(std::ostream& out, Clock::duration window,
                         std::function<Clock::time_point()> now)
    : m_out(out), m_window(window), m_now(std::move(now)) {}

void Diagnostics::report(std::string_view key, std::string_view message) {
    const Clock::time_point now = m_now();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_sealed) {
        return;
    }
    auto [it, inserted] = m_windows.try_emplace(std::string(key), Window{now, 0, {}});
    Window& window = it->second;
    if (!inserted) {
        if (now - window.start < m_window) {
            if (window.heldBack++ == 0) {
                ++m_holding;
            }
            window.latest.assign(message);
            return;
        }
        if (window.heldBack > 0) {
            writeHeldBack(key, window, now);
        }
        window = Window{now, 0, {}};
    }
    m_out << message << '\n';
    m_out.flush();
}

void Diagnostics::flush() {
    writeHeldBack(false);
}

void Diagnostics::flushAll() {
    writeHeldBack(true);
}

void Diagnostics::seal() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sealed = true;
    }
    // Nothing more is held back once sealed, so this writes the rest.
    flushAll();
}

void Diagnostics::writeLast(std::string_view line) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_out << line << '\n';
    m_out.flush();
}

void Diagnostics::writeHeldBack(bool everything) {
    if (m_holding.load() == 0) {
        return;
    }
    const Clock::time_point now = m_now();
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_windows.begin(); it != m_windows.end();) {
        Window& window = it->second;
        const bool ended = now - window.start >= m_window;
        if (window.heldBack > 0 && (ended || everything)) {
            writeHeldBack(it->first, window, now);
            ++it;
        } else if (ended && window.heldBack == 0) {
            // The key speaks at once next time either way, and keys that
            // name a path or a peer do not pile up.
            it = m_windows.erase(it);
        } else {
            ++it;
        }
    }
    m_out.flush();
}

void Diagnostics::writeHeldBack(std::string_view key, Window& window, Clock::time_point now) {
    if (window.heldBack > 1) {
        m_out << key << ": " << window.heldBack - 1 << " similar messages suppressed\n";
    }
    m_out << window.latest << '\n';
    // The latest message opens the key's next window as if just reported,
    // so a key that goes on speaking still writes once per window.
    window = Window{now, 0, {}};
    --m_holding;
}

Diagnostics& reporter() {
    static Diagnostics instance(std::cerr, std::chrono::seconds(10));
    return instance;
}

}  // namespace qnova_lib
