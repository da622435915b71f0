#pragma once
// What tests that run a real service over loopback UDP and a file exporter
// share: a port nobody holds, stopping the service however the test ends, and
// reading the exporter's file while the service still writes it.

#include <cstddef>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace qnova_test {

// Calls `build` with random high ports until one binds: the UDP transports
// take no port 0, so a port someone else holds is simply tried again.
template <typename Built>
Built onFreePort(const std::function<Built(int)>& build, int& port) {
    std::mt19937 random(std::random_device{}());
    for (int attempt = 0;; ++attempt) {
        port = 20000 + static_cast<int>(random() % 40000);
        try {
            return build(port);
        } catch (const std::runtime_error&) {
            if (attempt == 20) {
                throw;
            }
        }
    }
}

// Stops the service however the test ends: a running service's destructor
// waits for a loop that nothing else would end.
template <typename Service>
struct StopOnExit {
    Service& service;
    ~StopOnExit() {
        service.stop();
        service.waitThreadComplete();
    }
};

// The complete (newline-ended) lines of a file another thread may be writing.
std::vector<std::string> completeLines(const std::string& path);
// completeLines once there are `count` of them, or what is there after 20 s.
std::vector<std::string> waitForLines(const std::string& path, std::size_t count);

}  // namespace qnova_test
