#include <grp.h>
#include <pwd.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/app/agent/AgentConfig.h"
#include "tests/app/agent/AgentEvents.h"
#include "tests/app/agent/AgentProcess.h"
#include "qnova/lib/utils/CutMark.h"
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

// Reads the scans until each holds its count of markers, or nothing has
// arrived for a long while (a hang, not a speed limit).
void waitForMarkers(std::vector<MarkerScan>& scans, const std::vector<std::size_t>& counts) {
    std::vector<std::size_t> last(scans.size(), 0);
    auto lastGrowth = std::chrono::steady_clock::now();
    for (;;) {
        bool complete = true;
        for (std::size_t s = 0; s < scans.size(); ++s) {
            const std::size_t found = scans[s].update().size();
            complete = complete && found >= counts[s];
            if (found != last[s]) {
                last[s] = found;
                lastGrowth = std::chrono::steady_clock::now();
            }
        }
        if (complete || std::chrono::steady_clock::now() - lastGrowth > std::chrono::seconds(60)) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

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

// Processes with command lines of tens of kilobytes, started from `workers`
// threads as fast as the machine allows, each reach the audit log,
// provenance and Sigma: neither a batch larger than a receive buffer nor an
// event larger than a datagram loses one, nor a service slower than the
// capture.
void expectEveryLongCommandLineReachesEveryStage(int workers) {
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
        runLoad(word, cases[c], static_cast<int>(c), workers);
        expected += cases[c].processes;
    }

    const char* stages[] = {"os", "provenance", "alerts"};
    std::vector<MarkerScan> scans;
    for (const char* stage : stages) {
        scans.emplace_back(install.events(stage), word + "-");
    }
    waitForMarkers(scans, std::vector<std::size_t>(scans.size(), static_cast<std::size_t>(expected)));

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

TEST(AgentLoadTest, EveryLongCommandLineAtFullRateReachesEveryStage) {
    QNOVA_REQUIRE_ROOT();
    expectEveryLongCommandLineReachesEveryStage(4);
}

// More workers than the agent has service threads: the capture runs faster
// and the services share the cores with the load.
TEST(AgentLoadTest, EveryLongCommandLineAtFullRateFromEightWorkersReachesEveryStage) {
    QNOVA_REQUIRE_ROOT();
    expectEveryLongCommandLineReachesEveryStage(8);
}

// Starts `argv` as the user nobody with only `environment`, its output
// discarded; the caller waits for it.
pid_t spawnAsNobody(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) {
        throw std::runtime_error("no user nobody");
    }
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    std::vector<char*> env;
    for (const std::string& entry : environment) {
        env.push_back(const_cast<char*>(entry.c_str()));
    }
    env.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int quiet = ::open("/dev/null", O_WRONLY);
        if (quiet < 0 || ::dup2(quiet, 1) < 0 || ::dup2(quiet, 2) < 0 || ::setgroups(0, nullptr) != 0 ||
            ::setgid(gid) != 0 || ::setuid(uid) != 0) {
            ::_exit(126);
        }
        ::execve(args[0], args.data(), env.data());
        ::_exit(127);
    }
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    return pid;
}

// The texts of a provenance document's chain, checked on the way: within
// the byte budget, each whole or a head, the cut mark and its file name (a
// head of `folder` for the shell copied there), no cut one newer than a
// whole one from `folder`, the direct parent whole. Nothing when the
// document is no provenance document of a child of `folder`'s shell.
std::optional<std::vector<std::string>> checkedChain(const Json& document, const std::string& folder) {
    const Json chain = field(document, "/parent_processes");
    if (!chain.is_array() || chain.empty() ||
        chain.back().value("executable", "").rfind(folder + "/", 0) != 0) {
        return std::nullopt;
    }
    const std::string mark(qnova_lib::CUT_MARK);
    std::vector<std::string> texts;
    std::size_t bytes = 0;
    bool wholeFromFolder = false;
    for (const Json& ancestor : chain) {
        const std::string text = ancestor.at("executable").get<std::string>();
        bytes += text.size();
        texts.push_back(text);
        if (text.find(qnova_lib::CUT_MARK) == std::string::npos) {
            wholeFromFolder = wholeFromFolder || text.rfind(folder + "/", 0) == 0;
            continue;
        }
        EXPECT_FALSE(wholeFromFolder) << "a cut ancestor is newer than a whole one";
        // A head, the mark, and the file name, which holds no slash.
        const std::size_t slash = text.rfind('/');
        if (slash == std::string::npos || slash < mark.size()) {
            ADD_FAILURE() << "no file name after the mark: " << text;
            continue;
        }
        EXPECT_EQ(text.substr(slash - mark.size(), mark.size()), mark) << text;
        if (text.substr(slash) == "/dash") {
            EXPECT_EQ(folder.rfind(text.substr(0, slash - mark.size()), 0), 0u) << "not a head of the folder: " << text;
        }
    }
    EXPECT_LE(bytes, std::size_t{32} << 10);
    EXPECT_EQ(texts.back(), folder + "/dash") << "the direct parent is cut";
    return texts;
}

// As nobody, a line of 128 shells, each started by the one above from a
// 3.9 KB folder, and then a few hundred programs from that folder at the
// bottom, so every one of them has 128 ancestors of 3.9 KB paths; root runs
// marked `cat /etc/shadow` meanwhile. Every chain stays within its byte
// budget with its newest ancestors whole and every cut path keeping its
// file name, its path event carries the same texts, and every process of
// either user reaches every stage, root's with their alerts.
TEST(AgentLoadTest, ADeepLineOfLongPathsFromOneUserStaysBoundedAndLosesNoOnesEvents) {
    QNOVA_REQUIRE_ROOT();
    constexpr int LEVELS = 128;
    constexpr int PROGRAMS = 300 / LOAD_DIVISOR;
    constexpr int ROOT_RUNS = 40;
    AgentInstall install;
    Json config = shippedConfig();
    forEachTransport(config, "logging", [](Json& log) { log["args"]["maxSizeKB"] = 4 << 20; });
    install.write("config.json", config.dump(4));
    installShippedRules(install);

    TempDir place;
    ASSERT_EQ(::chmod(place.path().c_str(), 0755), 0);
    std::string folder = place.path().string();
    while (folder.size() + 1 < 3890) {
        folder += "/" + std::string(std::min<std::size_t>(99, 3890 - folder.size() - 1), 'd');
    }
    std::filesystem::create_directories(folder);
    for (std::filesystem::path step = folder; step != place.path(); step = step.parent_path()) {
        ASSERT_EQ(::chmod(step.c_str(), 0755), 0);
    }
    std::filesystem::copy_file("/usr/bin/dash", folder + "/dash");
    std::filesystem::copy_file("/usr/bin/true", folder + "/true");
    ASSERT_EQ(::chmod((folder + "/dash").c_str(), 0755), 0);
    ASSERT_EQ(::chmod((folder + "/true").c_str(), 0755), 0);

    AgentProcess agent(install);
    ASSERT_NO_FATAL_FAILURE(waitUntilAgentSees(install.events("os")));

    const std::string word = uniqueWord("qnova-deep");
    const std::string rootWord = uniqueWord("qnova-root");
    // Each level starts the next and then waits for it (the command after it
    // keeps the shell from exec'ing in place); the last runs the programs.
    const std::string script =
        "if [ \"$1\" -gt 1 ]; then \"$QD/dash\" -c \"$QS\" nest $(($1 - 1)); s=$?; "
        "else i=0; while [ $i -lt $QN ]; do \"$QD/true\" \"$QW-0-$i\"; i=$((i + 1)); done; fi";
    const pid_t line = spawnAsNobody({folder + "/dash", "-c", script, "nest", std::to_string(LEVELS)},
                                     {"QD=" + folder, "QS=" + script, "QN=" + std::to_string(PROGRAMS),
                                      "QW=" + word, "PATH=/usr/bin:/bin"});
    for (int i = 0; i < ROOT_RUNS; ++i) {
        int status = 0;
        ::waitpid(spawnQuiet({"/usr/bin/cat", "/etc/shadow", rootWord + "-0-" + std::to_string(i)}), &status, 0);
        // Spread over the line's run rather than all before it.
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(line, &status, 0), line);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describeWaitStatus(status);

    const char* stages[] = {"os", "provenance", "alerts"};
    struct Expected {
        std::string word;
        int count[3];
    };
    const Expected expected[] = {{word + "-", {PROGRAMS, PROGRAMS, 0}}, {rootWord + "-", {ROOT_RUNS, ROOT_RUNS, ROOT_RUNS}}};
    std::vector<MarkerScan> scans;
    for (const Expected& e : expected) {
        for (const char* stage : stages) {
            scans.emplace_back(install.events(stage), e.word);
        }
    }
    std::vector<std::size_t> counts;
    for (std::size_t s = 0; s < scans.size(); ++s) {
        counts.push_back(static_cast<std::size_t>(expected[s / 3].count[s % 3]));
    }
    waitForMarkers(scans, counts);
    for (std::size_t s = 0; s < scans.size(); ++s) {
        SCOPED_TRACE(expected[s / 3].word + " in events/" + stages[s % 3]);
        EXPECT_EQ(scans[s].update().size(), static_cast<std::size_t>(expected[s / 3].count[s % 3]));
    }

    // Every provenance document of the line, and the path event after it.
    const Documents provenance = readEventLog(install.events("provenance"));
    int deep = 0;
    for (std::size_t i = 0; i < provenance.size(); ++i) {
        const std::optional<std::vector<std::string>> chain = checkedChain(provenance[i], folder);
        if (!chain) {
            continue;
        }
        SCOPED_TRACE("document " + std::to_string(i));
        if (chain->size() == static_cast<std::size_t>(LEVELS)) {
            ++deep;
        }
        ASSERT_LT(i + 1, provenance.size());
        std::vector<std::string> path;
        for (const Json& node : field(provenance[i + 1], "/path")) {
            path.push_back(node.value("executable", ""));
        }
        ASSERT_FALSE(path.empty());
        EXPECT_EQ(path.back(), field(provenance[i], "/process/executable"));
        path.pop_back();
        EXPECT_EQ(path, *chain);
    }
    // The programs at the bottom, and the lowest shells, have the full 128.
    EXPECT_GE(deep, PROGRAMS);
    EXPECT_TRUE(agent.running()) << agent.standardError();
}

}  // namespace
