#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qnova/lib/utils/CutMark.h"
#include "qnova/lib/utils/UniqueFd.h"
#include "qnova/lib/utils/Utf8.h"
#include "tests/app/agent/AgentConfig.h"
#include "tests/app/agent/AgentEvents.h"
#include "tests/app/agent/AgentProcess.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/UdpLossTotal.h"

namespace {

using namespace qnova_test;


std::size_t countWithWord(const Documents& documents, const std::string& word) {
    return static_cast<std::size_t>(std::count_if(documents.begin(), documents.end(), [&](const Json& d) {
        return d.dump().find(word) != std::string::npos;
    }));
}

// Every event the audit service logs it has first sent to the provenance
// port; with nothing listening there, every one of them is refused, and the
// agent's running total of datagrams lost counts each.
TEST(AgentExactTotalsTest, EveryEventSentToADeadPortIsCountedLost) {
    QNOVA_REQUIRE_ROOT();
    constexpr int PROCESSES = 300;
    const int dead = freeUdpPorts(1).front();
    Json config = shippedConfig();
    forEachTransport(config["os"], "socket", [&](Json& exporter) { exporter["args"]["port"] = dead; });
    AgentInstall install;
    install.write("config.json", config.dump(4));
    installShippedRules(install);
    AgentProcess agent(install);
    ASSERT_NO_FATAL_FAILURE(waitUntilAgentSees(install.events("os")));

    const std::string word = uniqueWord("qnova-refused");
    for (int i = 0; i < PROCESSES; ++i) {
        int status = 0;
        ::waitpid(spawnQuiet({"/bin/true", word + "-" + std::to_string(i)}), &status, 0);
    }
    const Documents logged = waitForEvents(install.events("os"), [&](const Documents& documents) {
        return countWithWord(documents, word) >= PROCESSES;
    });
    ASSERT_GE(countWithWord(logged, word), static_cast<std::size_t>(PROCESSES)) << agent.standardError();

    // The first total said from now on counts at least every event logged
    // so far: each was refused before it was logged. It is said at most once
    // every 10 s; one more process makes sure there is one to say. The first
    // one, not a later one: other processes of the host go on adding to the
    // total, and given long enough would make up for any undercount.
    const std::size_t said = agent.standardError().size();
    int status = 0;
    ::waitpid(spawnQuiet({"/bin/true", word + "-last"}), &status, 0);
    long long total = -1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (total < 0 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const std::string err = agent.standardError();
        for (std::size_t at = said; total < 0 && at < err.size();) {
            const std::size_t next = std::min(err.find('\n', at), err.size());
            total = udpSendLossTotal(err.substr(at, next - at), dead);
            at = next + 1;
        }
    }
    EXPECT_GE(total, static_cast<long long>(logged.size())) << agent.standardError().substr(0, 4000);
    EXPECT_TRUE(agent.running()) << agent.standardError();
}

// Runs `executable` (open, then unlinked) as nobody with `argv`.
pid_t spawnUnlinkedAsNobody(int executable, const std::vector<std::string>& argv) {
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) {
        throw std::runtime_error("no user nobody");
    }
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    char* env[] = {const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int quiet = ::open("/dev/null", O_WRONLY);
        if (quiet < 0 || ::dup2(quiet, 1) < 0 || ::dup2(quiet, 2) < 0 || ::setgroups(0, nullptr) != 0 ||
            ::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) {
            ::_exit(126);
        }
        ::syscall(SYS_execveat, executable, "", args.data(), env, AT_EMPTY_PATH);
        ::_exit(127);
    }
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    return pid;
}

// A path longer than the kernel reports is cut there, in the middle of a
// character, and an unlinked file's path is marked deleted: the provenance
// chain keeps such a text within its bound as valid UTF-8 that still says it
// was cut and deleted.
TEST(AgentExactTotalsTest, ACutDeletedPathRunByNobodyStaysValidUtf8WithItsMarks) {
    QNOVA_REQUIRE_ROOT();
    AgentInstall install;
    install.write("config.json", shippedConfig().dump(4));
    installShippedRules(install);

    // Folders of two-byte characters, deeper than 4,095 bytes: the kernel
    // keeps the first 4,095, which ends inside a character.
    TempDir place;
    ASSERT_EQ(::chmod(place.path().c_str(), 0755), 0);
    qnova_lib::UniqueFd folder(::open(place.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder);
    std::size_t length = place.path().string().size();
    std::string name;
    for (int i = 0; i < 100; ++i) {
        name += "\xC3\xA9";  // é
    }
    while (length < 4200) {
        ASSERT_EQ(::mkdirat(folder.get(), name.c_str(), 0755), 0);
        folder = qnova_lib::UniqueFd(::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(folder);
        length += 1 + name.size();
    }
    // A shell, so that the program it starts names it as its parent.
    {
        qnova_lib::UniqueFd from(::open("/usr/bin/dash", O_RDONLY | O_CLOEXEC));
        qnova_lib::UniqueFd to(::openat(folder.get(), "dash", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755));
        ASSERT_TRUE(from && to);
        char buffer[65536];
        for (ssize_t got; (got = ::read(from.get(), buffer, sizeof buffer)) > 0;) {
            ASSERT_EQ(::write(to.get(), buffer, static_cast<std::size_t>(got)), got);
        }
        ASSERT_EQ(::fchmod(to.get(), 0755), 0);
    }
    const qnova_lib::UniqueFd program(::openat(folder.get(), "dash", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(program);
    ASSERT_EQ(::unlinkat(folder.get(), "dash", 0), 0);

    AgentProcess agent(install);
    ASSERT_NO_FATAL_FAILURE(waitUntilAgentSees(install.events("os")));
    const std::string word = uniqueWord("qnova-deleted");
    // The command after it keeps the shell from exec'ing in place.
    const pid_t shell = spawnUnlinkedAsNobody(program.get(), {"dash", "-c", "/bin/echo " + word + "; :"});
    int status = 0;
    ASSERT_EQ(::waitpid(shell, &status, 0), shell);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describeWaitStatus(status);

    const auto isEcho = [&](const Json& d) {
        return field(d, "/analysis") == "Provenance_Data" && field(d, "/process/args/1") == word;
    };
    const Documents provenance = waitForEvents(install.events("provenance"), [&](const Documents& documents) {
        return findDocument(documents, isEcho) != nullptr;
    });
    const Json* echo = findDocument(provenance, isEcho);
    ASSERT_NE(echo, nullptr) << agent.standardError();
    const Json chain = field(*echo, "/parent_processes");
    ASSERT_TRUE(chain.is_array() && !chain.empty()) << echo->dump().substr(0, 1000);
    const std::string parent = chain.back().at("executable").get<std::string>();
    const std::string marks = std::string(qnova_lib::CUT_MARK) + " (deleted)";
    EXPECT_TRUE(qnova_lib::Utf8::isValid(parent));
    EXPECT_LE(parent.size(), 4096u);
    ASSERT_GE(parent.size(), marks.size());
    EXPECT_EQ(parent.substr(parent.size() - marks.size()), marks) << parent.substr(parent.size() - 40);
    EXPECT_EQ(parent.rfind(place.path().string() + "/", 0), 0u) << parent.substr(0, 200);
}

}  // namespace
