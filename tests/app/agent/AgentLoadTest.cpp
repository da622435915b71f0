#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/app/agent/AgentConfig.h"
#include "tests/app/agent/AgentEvents.h"
#include "tests/app/agent/AgentProcess.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestEnvironment.h"

namespace {

using namespace qnova_test;

// Collects the distinct "<word>-<digits and dashes>" tokens of one event-log
// folder, reading only what was added since the last call: the logs of this
// test reach hundreds of megabytes, too much to parse again on every look.
class MarkerScan {
public:
    MarkerScan(std::string folder, std::string word) : m_folder(std::move(folder)), m_word(std::move(word)) {}

    const std::set<std::string>& update() {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(m_folder, error)) {
            std::ifstream in(entry.path(), std::ios::binary);
            std::size_t& offset = m_offsets[entry.path().filename().string()];
            in.seekg(static_cast<std::streamoff>(offset));
            std::string added((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // Only whole lines: a marker may be cut by a line still being written.
            const std::size_t end = added.rfind('\n');
            if (end == std::string::npos) {
                continue;
            }
            added.resize(end + 1);
            offset += added.size();
            for (std::size_t at = added.find(m_word); at != std::string::npos; at = added.find(m_word, at + 1)) {
                std::size_t stop = at + m_word.size();
                while (stop < added.size() && (std::isdigit(static_cast<unsigned char>(added[stop])) != 0 ||
                                               added[stop] == '-')) {
                    ++stop;
                }
                m_found.insert(added.substr(at, stop - at));
            }
        }
        return m_found;
    }

private:
    std::string m_folder;
    std::string m_word;
    std::map<std::string, std::size_t> m_offsets;  // by file name; a rotated file keeps its name
    std::set<std::string> m_found;
};

#if defined(__SANITIZE_ADDRESS__)
// The sanitizers slow the agent several times over, so the full load would
// measure the instrumentation rather than the agent. A tenth of it still
// takes every long event down every path, and fits the ring and the receive
// buffers even while the agent reads slowly.
constexpr int LOAD_DIVISOR = 10;
#else
constexpr int LOAD_DIVISOR = 1;
#endif

struct LoadCase {
    const char* name;
    int processes;
    int arguments;  // of 4,000 bytes each
};

// Starts `cat /etc/shadow /nonexistent/<word>-<case>-<worker>-<i> <arguments>`
// from `workers` threads, back to back; the shipped shadow-file rule alerts
// on every one.
void runLoad(const std::string& word, const LoadCase& load, int caseIndex, int workers) {
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w) {
        threads.emplace_back([&, w] {
            const int share = load.processes / workers + (w < load.processes % workers ? 1 : 0);
            for (int i = 0; i < share; ++i) {
                std::vector<std::string> argv{"/usr/bin/cat", "/etc/shadow",
                                              "/nonexistent/" + word + "-" + std::to_string(caseIndex) + "-" +
                                                  std::to_string(w) + "-" + std::to_string(i)};
                argv.insert(argv.end(), static_cast<std::size_t>(load.arguments), std::string(4000, 'a'));
                int status = 0;
                ::waitpid(spawnQuiet(argv), &status, 0);  // exits 1: the second file is missing
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
}

// Processes with command lines of tens of kilobytes, started as fast as the
// machine allows, each reach the audit log, provenance and Sigma: neither a
// batch larger than a receive buffer nor an event larger than a datagram
// loses one.
TEST(AgentLoadTest, EveryLongCommandLineAtFullRateReachesEveryStage) {
    QNOVA_REQUIRE_ROOT();
    AgentInstall install;
    Json config = shippedConfig();
    // No event may rotate away before it is counted.
    forEachTransport(config, "logging", [](Json& log) { log["args"]["maxSizeKB"] = 4 << 20; });
    install.write("config.json", config.dump(4));
    installShippedRules(install);
    AgentProcess agent(install);
    ASSERT_NO_FATAL_FAILURE(waitUntilAgentSees(install.events("os")));

    const LoadCase cases[] = {
        {"40 KB command lines", 2000 / LOAD_DIVISOR, 10},
        {"16 KB command lines", 3000 / LOAD_DIVISOR, 4},
    };
    const std::string word = uniqueWord("qnova-load");
    int expected = 0;
    for (std::size_t c = 0; c < std::size(cases); ++c) {
        runLoad(word, cases[c], static_cast<int>(c), 4);
        expected += cases[c].processes;
    }

    const char* stages[] = {"os", "provenance", "alerts"};
    std::vector<MarkerScan> scans;
    for (const char* stage : stages) {
        scans.emplace_back(install.events(stage), word + "-");
    }
    // Until every stage holds every process, or nothing has arrived for a
    // long while (a hang, not a speed limit).
    std::vector<std::size_t> last(std::size(stages), 0);
    auto lastGrowth = std::chrono::steady_clock::now();
    for (;;) {
        bool complete = true;
        for (std::size_t s = 0; s < scans.size(); ++s) {
            const std::size_t found = scans[s].update().size();
            complete = complete && found >= static_cast<std::size_t>(expected);
            if (found != last[s]) {
                last[s] = found;
                lastGrowth = std::chrono::steady_clock::now();
            }
        }
        if (complete || std::chrono::steady_clock::now() - lastGrowth > std::chrono::seconds(60)) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }

    for (std::size_t s = 0; s < scans.size(); ++s) {
        SCOPED_TRACE(std::string("events/") + stages[s]);
        const std::set<std::string>& found = scans[s].update();
        for (std::size_t c = 0; c < std::size(cases); ++c) {
            SCOPED_TRACE(cases[c].name);
            const std::string prefix = word + "-" + std::to_string(c) + "-";
            const auto inCase = std::count_if(found.begin(), found.end(),
                                              [&](const std::string& m) { return m.rfind(prefix, 0) == 0; });
            EXPECT_EQ(cases[c].processes, inCase);
        }
    }
    EXPECT_TRUE(agent.running()) << agent.standardError();
}

}  // namespace
