/*
 * Reads what the agent under test wrote and drives it until expected events appear. readEventLog
 * gathers the JSON lines of a service's event folder, and waitForEvents polls it while an optional
 * callback runs each round. waitUntilAgentSees uses both with runCommand, starting a marked
 * process until the audit log shows it. freeUdpPorts picks loopback ports free on both IPv4 and
 * IPv6, and uniqueWord makes marker words that differ per process and per call.
 */
#include "tests/app/agent/AgentEvents.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/ChildProcess.h"
#include "qnova/lib/utils/JsonReader.h"
#include "qnova/lib/utils/UniqueFd.h"
#include "tests/app/agent/AgentConfig.h"

extern char** environ;

namespace qnova_test {

namespace {

using qnova_lib::UniqueFd;

constexpr std::chrono::milliseconds POLL_INTERVAL{200};

void appendLines(const std::string& path, Documents& documents) {
    const std::string text = readFile(path);
    std::size_t begin = 0;
    // Only lines ended by '\n' are parsed, so a last line still being written is skipped. For
    // example, "{\"a\":1}\n{\"b\"" yields one document.
    for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', begin)) {
        const std::string_view line(text.data() + begin, end - begin);
        begin = end + 1;
        try {
            documents.push_back(qnova_lib::JsonReader::parse(line));
        } catch (const std::exception& e) {
            ADD_FAILURE() << path << ": a written line is no JSON document: " << e.what() << "\n" << line;
        }
    }
}

// Binds `fd` to `port` (0: any) on the loopback address of its family.
bool bindLoopback(int fd, int family, int port) {
    if (family == AF_INET) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(static_cast<std::uint16_t>(port));
    address.sin6_addr = in6addr_loopback;
    return ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace

Documents readEventLog(const std::string& folder) {
    std::vector<std::string> rotated;
    std::error_code error;
    // With an error_code, a missing or unreadable folder yields no entries instead of throwing, so
    // a service that has not logged yet reads as empty.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        // Any regular file not named event_logging.* counts as rotated and is ordered by name.
        // Every event_logging.* entry is read after all of them.
        if (entry.is_regular_file() && name.rfind("event_logging.", 0) != 0) {
            rotated.push_back(entry.path().string());
        }
    }
    std::sort(rotated.begin(), rotated.end());
    Documents documents;
    for (const std::string& path : rotated) {
        appendLines(path, documents);
    }
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        if (entry.path().filename().string().rfind("event_logging.", 0) == 0) {
            appendLines(entry.path().string(), documents);
        }
    }
    return documents;
}

Documents waitForEvents(const std::string& folder, const DocumentsDone& done,
                        const std::function<void()>& eachRound, std::chrono::seconds deadline) {
    // The callback runs and the folder is read at least once, even with a zero deadline. On
    // timeout the last read is returned, so callers must check it themselves.
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        if (eachRound) {
            eachRound();
        }
        Documents documents = readEventLog(folder);
        if (done(documents) || std::chrono::steady_clock::now() >= end) {
            return documents;
        }
        std::this_thread::sleep_for(POLL_INTERVAL);
    }
}

Json field(const Json& document, const std::string& pointer) {
    const Json::json_pointer at(pointer);
    // An absent field gives a null Json, which compares unequal to any non-null expected value
    // instead of throwing.
    return document.contains(at) ? document.at(at) : Json();
}

const Json* findDocument(const Documents& documents, const std::function<bool(const Json&)>& match) {
    const auto it = std::find_if(documents.begin(), documents.end(), match);
    return it == documents.end() ? nullptr : &*it;
}

bool isProcessWithArgs(const Json& document, const std::vector<std::string>& args) {
    // The args array must match in full and in order.
    return field(document, "/message") == "Process_Creation" && field(document, "/process/args") == Json(args);
}

void expectStamped(const Json& document) {
    EXPECT_EQ(field(document, "/labels/qnovaId"), AGENT_ID) << document;
    EXPECT_EQ(field(document, "/host/hostname"), DEVICE_NAME) << document;
}

pid_t runCommand(const std::vector<std::string>& argv) {
    const pid_t pid = qnova_test::spawnQuiet(argv);
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error(argv[0] + " failed");
    }
    // The returned pid belongs to a process that has already been reaped.
    return pid;
}

void waitUntilAgentSees(const std::string& auditFolder) {
    // A fresh word per call keeps marker events from an earlier call from satisfying this wait.
    const std::vector<std::string> marker{"/bin/true", uniqueWord("qnova-ready")};
    const Documents seen = waitForEvents(
        auditFolder,
        [&](const Documents& documents) {
            return findDocument(documents, [&](const Json& d) { return isProcessWithArgs(d, marker); }) != nullptr;
        },
        [&] { runCommand(marker); });
    ASSERT_NE(findDocument(seen, [&](const Json& d) { return isProcessWithArgs(d, marker); }), nullptr)
        << "the agent never logged a process the test started";
}

std::vector<int> freeUdpPorts(int count) {
    std::vector<UniqueFd> held;
    std::vector<int> ports;
    // Each candidate comes from binding IPv4 to port 0. It is kept only if IPv6 can bind the same
    // port, so the port is free on both loopback addresses.
    while (static_cast<int>(ports.size()) < count) {
        UniqueFd v4(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (!v4 || !bindLoopback(v4.get(), AF_INET, 0)) {
            throw std::runtime_error("cannot bind a loopback UDP socket");
        }
        sockaddr_in bound{};
        socklen_t length = sizeof bound;
        ::getsockname(v4.get(), reinterpret_cast<sockaddr*>(&bound), &length);
        const int port = ntohs(bound.sin_port);
        UniqueFd v6(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        // Taken on the other loopback address: try the next one.
        if (v6 && bindLoopback(v6.get(), AF_INET6, port)) {
            ports.push_back(port);
        }
        // Holding every socket until return stops the kernel from handing out a port twice. All of
        // them close at return, so the ports are free but no longer reserved.
        held.push_back(std::move(v4));
        held.push_back(std::move(v6));
    }
    return ports;
}

std::string uniqueWord(const std::string& prefix) {
    // The pid and counter together keep words apart across test processes and calls, e.g.
    // "qnova-ready-4242-1", then "qnova-ready-4242-2".
    static int sequence = 0;
    return prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(++sequence);
}

}  // namespace qnova_test
