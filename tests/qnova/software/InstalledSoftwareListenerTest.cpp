#include "qnova/software/InstalledSoftwareListener.h"

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "runtime/TimerUtil.h"
#include "tests/support/TempDir.h"

using qnova_software::InstalledSoftwareListener;

namespace {

struct PipeCloser {
    void operator()(FILE* pipe) const noexcept { ::pclose(pipe); }
};

// Standard output of a shell command.
std::string commandOutput(const std::string& command) {
    std::unique_ptr<FILE, PipeCloser> pipe(::popen(command.c_str(), "r"));
    std::string output;
    if (!pipe) {
        return output;
    }
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0) {
        output.append(buffer, n);
    }
    return output;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        result.push_back(text.substr(start, end - start));
    }
    return result;
}

// Install action lines of `package` in the given logs, by an expression of
// the log's line format of its own.
std::size_t loggedInstalls(const std::string& package, const std::vector<std::string>& logs) {
    const std::regex action("^\\S+ \\S+ install " + std::regex_replace(package, std::regex(R"([.+])"), R"(\$&)") +
                            ":\\S+ .*");
    std::size_t count = 0;
    for (const std::string& log : logs) {
        std::ifstream in(log);
        std::string line;
        while (std::getline(in, line)) {
            count += std::regex_match(line, action) ? 1 : 0;
        }
    }
    return count;
}

}  // namespace

TEST(InstalledSoftwareListenerTest, ReadsNothingUntilTheTimerPeriodHasPassed) {
    qnova_test::TempDir dir;
    TimerUtil::Clock::time_point now{};
    // No status file: reading at all would throw.
    InstalledSoftwareListener listener(std::make_unique<TimerUtil>(2.0, [&] { return now; }), dir.file("status"),
                                       std::vector<std::string>{dir.write("dpkg.log", "")});
    EXPECT_TRUE(listener.getLogs().empty());
    now += std::chrono::seconds(3);
    try {
        listener.getLogs();
        FAIL() << "the missing status file must be reported";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to open packages file.");
    }
}

TEST(InstalledSoftwareListenerTest, OneEventPerLoggedInstallInLogOrder) {
    qnova_test::TempDir dir;
    const std::string status =
        "Package: nano\nVersion: 7.2-1\nMaintainer: Nano Team <nano@example.org>\n\n"
        "Package: vim\nMaintainer: Vim Team <vim@example.org>\nVersion: 2:9.0-2\n";
    InstalledSoftwareListener listener(
        std::make_unique<TimerUtil>(0.0), dir.write("status", status),
        std::vector<std::string>{dir.write("dpkg.log", "2024-03-07 10:00:00 install vim:amd64 <none> 2:9.0-2\n"),
                                 dir.write("dpkg.log.1", "2024-03-05 14:22:31 install nano:amd64 <none> 7.2-1\n")});
    const std::vector<dto::EventDto> batch = listener.getLogs();
    ASSERT_EQ(batch.size(), 2U);
    const auto& vim = std::get<SoftwareInstalledDto::SoftwareInstalled>(batch[0].payload);
    const auto& nano = std::get<SoftwareInstalledDto::SoftwareInstalled>(batch[1].payload);
    EXPECT_EQ(vim.name + " " + vim.version + " " + vim.publisher, "vim 2:9.0-2 Vim Team <vim@example.org>");
    EXPECT_EQ(nano.name + " " + nano.version + " " + nano.publisher, "nano 7.2-1 Nano Team <nano@example.org>");
    EXPECT_NE(vim.installed, "");
    EXPECT_NE(nano.installed, "");
}

// The events of this machine agree with dpkg's own answer for the packages.
TEST(InstalledSoftwareListenerTest, EventsOfThisMachineAgreeWithDpkgQuery) {
    const std::vector<std::string> logs = InstalledSoftwareUtil::LOG_PATHS;
    if (lines(commandOutput("command -v dpkg-query")).empty() || !std::ifstream(InstalledSoftwareUtil::STATUS_PATH)) {
        GTEST_SKIP() << "no dpkg on this machine";
    }
    InstalledSoftwareListener listener(std::make_unique<TimerUtil>(0.0));
    const std::vector<dto::EventDto> batch = listener.getLogs();
    if (batch.empty()) {
        GTEST_SKIP() << "the dpkg logs of this machine record no install";
    }

    std::map<std::string, std::vector<SoftwareInstalledDto::SoftwareInstalled>> byName;
    for (const dto::EventDto& event : batch) {
        EXPECT_EQ(event.message, dto::SOFTWAREINSTALLEDLABEL);
        EXPECT_EQ(event.osType, "Linux");
        const auto& package = std::get<SoftwareInstalledDto::SoftwareInstalled>(event.payload);
        byName[package.name].push_back(package);
    }

    const std::regex stamp(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.0000Z)");
    int checked = 0;
    for (const auto& [name, packages] : byName) {
        if (checked == 3) {
            break;
        }
        // Packages of one architecture only: dpkg-query then answers one line.
        const std::vector<std::string> answer =
            lines(commandOutput("dpkg-query -W -f='${Package}\\t${Version}\\t${Maintainer}\\n' '" + name + "'"));
        if (answer.size() != 1) {
            continue;
        }
        SCOPED_TRACE(answer[0]);
        ++checked;
        for (const auto& package : packages) {
            EXPECT_EQ(package.name + "\t" + package.version + "\t" + package.publisher, answer[0]);
            EXPECT_TRUE(std::regex_match(package.installed, stamp)) << package.installed;
        }
        EXPECT_EQ(packages.size(), loggedInstalls(name, logs));
    }
    EXPECT_GT(checked, 0);
}
