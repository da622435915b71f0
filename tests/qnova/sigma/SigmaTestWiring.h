#pragma once
// Configuration sections on loopback ports and readers of a file stream
// exporter's output, for the Sigma tests that run real services.

#include <chrono>
#include <functional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/Config.h"
#include "tests/support/TempDir.h"

namespace qnova_sigma_test {

// An analysis section that listens on a loopback UDP port and appends its
// output to a file, one document per line.
inline config::Config section(config::Config::ServiceType type, int port, const std::string& output) {
    config::Config c;
    c.serviceType = type;
    c.listenerConfig = config::ListenerConfig{"socket", config::SocketConfig{port}};
    c.exporterConfig = config::ExporterConfig{"file_stream", config::FileStreamConfig{output}};
    c.metadata = config::Metadata{"8.11.0", "0.0.0", "device", "10.0.0.1", "agent-1"};
    return c;
}

// The same section reading a JSON array file instead, for tests that need no port.
inline config::Config fileSection(config::Config::ServiceType type, const std::string& input,
                                  const std::string& output) {
    config::Config c = section(type, 1, output);
    c.listenerConfig = config::ListenerConfig{"file_overwrite", config::FileOverwriteConfig{input}};
    return c;
}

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

// The complete lines of a file stream exporter's file.
inline std::vector<std::string> lines(const std::string& path) {
    std::vector<std::string> result;
    std::istringstream in(qnova_test::readFile(path));
    std::string line;
    while (std::getline(in, line) && !in.eof()) {
        result.push_back(line);
    }
    return result;
}

// The file's lines once there are `count` of them, or what is there at the deadline.
inline std::vector<std::string> waitForLines(const std::string& path, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::vector<std::string> found = lines(path);
    while (found.size() < count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        found = lines(path);
    }
    return found;
}

}  // namespace qnova_sigma_test
