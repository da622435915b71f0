#include "qnova/lib/utils/Diagnostics.h"

#include <iostream>

namespace qnova_lib {

Diagnostics::Diagnostics(std::ostream& out, Clock::duration window,
                         std::function<Clock::time_point()> now)
    : m_out(out), m_window(window), m_now(std::move(now)) {}

void Diagnostics::report(std::string_view key, std::string_view message) {
    const Clock::time_point now = m_now();
    std::lock_guard<std::mutex> lock(m_mutex);
    auto [it, inserted] = m_windows.try_emplace(std::string(key), Window{now, 0});
    Window& window = it->second;
    if (!inserted) {
        if (now - window.start < m_window) {
            ++window.suppressed;
            return;
        }
        if (window.suppressed > 0) {
            m_out << key << ": " << window.suppressed << " similar messages suppressed\n";
        }
        window = Window{now, 0};
    }
    m_out << message << '\n';
    m_out.flush();
}

Diagnostics& reporter() {
    static Diagnostics instance(std::cerr, std::chrono::seconds(10));
    return instance;
}

}  // namespace qnova_lib
