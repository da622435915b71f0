/*
 * Reads a file that another thread may still be writing, keeping only its newline-ended lines, and
 * polls it every 20 ms until enough lines are there or 20 s have passed.
 */
#include "tests/support/ServiceHarness.h"

#include <chrono>
#include <sstream>
#include <thread>

#include "tests/support/TempDir.h"

namespace qnova_test {

std::vector<std::string> completeLines(const std::string& path) {
    std::vector<std::string> result;
    std::istringstream in(readFile(path));
    std::string line;
    // A last line without its newline sets eof when getline reads it and is dropped; a line ending
    // in a newline leaves eof clear.
    while (std::getline(in, line) && !in.eof()) {
        result.push_back(line);
    }
    return result;
}

std::vector<std::string> waitForLines(const std::string& path, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::vector<std::string> found = completeLines(path);
    // Each poll rereads the whole file; on timeout the result may hold fewer than count lines, and
    // the caller checks the size.
    while (found.size() < count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        found = completeLines(path);
    }
    return found;
}

}  // namespace qnova_test
