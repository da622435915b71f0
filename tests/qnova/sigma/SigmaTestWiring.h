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
#include "tests/support/ServiceHarness.h"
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

using qnova_test::onFreePort;
using qnova_test::waitForLines;

// The complete lines of a file stream exporter's file.
inline std::vector<std::string> lines(const std::string& path) { return qnova_test::completeLines(path); }

}  // namespace qnova_sigma_test
