#pragma once
// Helpers of the status tests: error texts, bounded waits, and reading what a
// "file_stream" exporter appended.

#include <chrono>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dto/EventDto.h"
#include "qnova/lib/utils/JsonReader.h"

namespace system_test {

// The message of the std::runtime_error that `call` throws, or "no error".
inline std::string errorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no error";
}

// Polls `condition` until it holds or the deadline passes; true when it held.
inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The events of every complete line of a "file_stream" file.
inline std::vector<dto::EventDto> streamedEvents(const std::string& path) {
    std::ifstream in(path);
    std::vector<dto::EventDto> events;
    std::string line;
    while (std::getline(in, line) && !in.eof()) {
        events.push_back(qnova_lib::JsonReader::parse(line).get<dto::EventDto>());
    }
    return events;
}

}  // namespace system_test
