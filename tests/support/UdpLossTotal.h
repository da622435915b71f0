#pragma once
// What the UDP exporter said it lost: the reports carry a running total, and
// the reporter may hold back all but the last of them.

#include <algorithm>
#include <regex>
#include <string>

namespace qnova_test {

// The largest running total of lost datagrams that the reports of the
// sender to `port` in `err` gave; -1 when none did.
inline long long udpSendLossTotal(const std::string& err, int port) {
    long long total = -1;
    const std::regex re("UDP exporter to port " + std::to_string(port) +
                        ": [^\\n]*; [0-9]+ datagrams lost \\(([0-9]+) since the agent started\\)");
    for (auto it = std::sregex_iterator(err.begin(), err.end(), re); it != std::sregex_iterator(); ++it) {
        total = std::max(total, std::stoll((*it)[1]));
    }
    return total;
}

}  // namespace qnova_test
