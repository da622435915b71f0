#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qnova/lib/utils/CutMark.h"
#include "tests/app/agent/AgentConfig.h"
#include "tests/app/agent/AgentEvents.h"
#include "tests/app/agent/AgentProcess.h"
#include "tests/support/TestEnvironment.h"

namespace {

using namespace qnova_test;

// The shipped rule on reading the password hash file with cat.
const std::string SHADOW_RULE_ID = "6f0c8a52-3d1e-4b7a-9a41-2f7c5e0b9d11";

bool hasMark(const Json& text) {
    const std::string_view mark = qnova_lib::CUT_MARK;
    return text.is_string() && text.get<std::string>().size() > mark.size() &&
           text.get<std::string>().compare(text.get<std::string>().size() - mark.size(), mark.size(), mark) == 0;
}

// The process started with `args` by pid, its third argument a unique word.
bool isRun(const Json& d, pid_t pid, const std::string& word) {
    return field(d, "/process/pid") == pid && field(d, "/process/args/2") == word;
}

// Runs `args` (args[0] is the path) to its end, whatever its exit status:
// cat fails on the arguments that name no file, after the agent saw it start.
pid_t runToEnd(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
    for (std::string& arg : copy) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

struct Setting {
    const char* name;
    AgentOptions options;
};

void PrintTo(const Setting& setting, std::ostream* out) { *out << setting.name; }

class AgentUdpTest : public ::testing::TestWithParam<Setting> {};

// An event too large for one datagram between services is cut, not lost:
// the analysis services see it and the alert fires, while the event log
// keeps it whole. Also where any user may bind any port (the exporters then
// hold no privileged port, and none is needed).
TEST_P(AgentUdpTest, AnEventOf80KBOfArgumentsReachesProvenanceAndRaisesItsAlert) {
    QNOVA_REQUIRE_ROOT();
    AgentInstall install;
    install.write("config.json", shippedConfig().dump(4));
    installShippedRules(install);
    AgentProcess agent(install, GetParam().options);
    ASSERT_NO_FATAL_FAILURE(waitUntilAgentSees(install.events("os")));

    const std::string word = uniqueWord("qnova-long");
    std::vector<std::string> args{"/bin/cat", "/etc/shadow", word};
    for (int i = 0; i < 20; ++i) {
        args.push_back("/nonexistent/" + std::string(4000 - 13, static_cast<char>('a' + i)));
    }
    const pid_t pid = runToEnd(args);

    const auto has = [&](const std::function<bool(const Json&)>& match) {
        return [match](const Documents& documents) { return findDocument(documents, match) != nullptr; };
    };
    const Documents os = waitForEvents(install.events("os"), has([&](const Json& d) { return isRun(d, pid, word); }));
    const Json* whole = findDocument(os, [&](const Json& d) { return isRun(d, pid, word); });
    ASSERT_NE(whole, nullptr) << agent.standardError();
    EXPECT_EQ(field(*whole, "/process/args"), Json(args));

    const auto isProvenance = [&](const Json& d) { return field(d, "/analysis") == "Provenance_Data" && isRun(d, pid, word); };
    const Documents provenance = waitForEvents(install.events("provenance"), has(isProvenance));
    const Json* cut = findDocument(provenance, isProvenance);
    ASSERT_NE(cut, nullptr) << agent.standardError();
    EXPECT_EQ(field(*cut, "/process/args/1"), "/etc/shadow");
    EXPECT_TRUE(hasMark(field(*cut, "/process/args/3"))) << field(*cut, "/process/args/3").dump().substr(0, 100);

    const auto isAlert = [&](const Json& d) {
        return field(d, "/analysis") == "Alerts" && field(d, "/rule/id") == SHADOW_RULE_ID && isRun(d, pid, word);
    };
    const Documents alerts = waitForEvents(install.events("alerts"), has(isAlert));
    EXPECT_NE(findDocument(alerts, isAlert), nullptr) << agent.standardError();
    EXPECT_NE(agent.standardError().find("bytes was cut to fit one datagram"), std::string::npos)
        << agent.standardError();
}

INSTANTIATE_TEST_SUITE_P(Settings, AgentUdpTest,
                         ::testing::Values(Setting{"host", {}},
                                           Setting{"anyUserMayBindAnyPort", [] {
                                                       AgentOptions o;
                                                       o.unprivilegedPortStart = 0;
                                                       return o;
                                                   }()}),
                         [](const ::testing::TestParamInfo<Setting>& info) { return std::string(info.param.name); });

}  // namespace
