/*
 * Tests a listener that, once its timer allows, reads a dpkg-style status file and a list of
 * install logs and turns each logged install into a software-installed event. Each test builds the
 * listener with an injected timer and files written into a temporary folder, then calls getLogs
 * and inspects the batch. The timer is either a zero period or a period driven by a clock the test
 * moves by hand. The last test checks events for packages on this host against dpkg-query's own
 * listing, and skips where dpkg is absent unless running in CI.
 */
#include "qnova/software/InstalledSoftwareListener.h"

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "runtime/TimerUtil.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestEnvironment.h"

using qnova_software::InstalledSoftwareListener;

namespace {

// Deleter for unique_ptr so the popen stream is closed with pclose, which also waits for the shell
// to exit, on every return path of commandOutput.
struct PipeCloser {
    void operator()(FILE* pipe) const noexcept { ::pclose(pipe); }
};

// Standard output of a shell command.
std::string commandOutput(const std::string& command) {
    std::unique_ptr<FILE, PipeCloser> pipe(::popen(command.c_str(), "r"));
    std::string output;
    // A failed popen yields an empty text, which callers read as no output, the same as a command
    // that printed nothing.
    if (!pipe) {
        return output;
    }
    char buffer[4096];
    std::size_t n = 0;
    // Reads 4096-byte chunks until fread returns 0 at end of stream or on error; a short read
    // appends only the n bytes actually received.
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0) {
        output.append(buffer, n);
    }
    return output;
}

// Keeps only complete lines: a trailing piece without a newline is dropped, so "a\nb" gives {"a"}
// and empty text gives no lines at all.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        result.push_back(text.substr(start, end - start));
    }
    return result;
}

}  // namespace

TEST(InstalledSoftwareListenerTest, ReadsNothingUntilTheTimerPeriodHasPassed) {
    qnova_test::TempDir dir;
    // The clock starts at the zero time point and the lambda captures it by reference, so
    // advancing now moves the listener's time without any sleeping.
    TimerUtil::Clock::time_point now{};
    // No status file: reading at all would throw.
    InstalledSoftwareListener listener(std::make_unique<TimerUtil>(2.0, [&] { return now; }), dir.file("status"),
                                       std::vector<std::string>{dir.write("dpkg.log", "")});
    // With now at zero the 2-second period has not passed, so getLogs must return nothing without
    // touching the missing status file; after 3 seconds it reads and the open fails.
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
    // The vim stanza lists Maintainer before Version, so fields must be found by name, not by
    // position; a blank line separates stanzas.
    const std::string status =
        "Package: nano\nVersion: 7.2-1\nMaintainer: Nano Team <nano@example.org>\n\n"
        "Package: vim\nMaintainer: Vim Team <vim@example.org>\nVersion: 2:9.0-2\n";
    // The zero period lets the first getLogs read at once. The newer log is listed first, and the
    // expected order (vim, then nano) follows the log list, not the dates or the status file's
    // order.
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
    // Only the presence of an install time is checked here; its exact text is checked by the
    // service test, which fixes the zone to UTC.
    EXPECT_NE(vim.installed, "");
    EXPECT_NE(nano.installed, "");
}

// The events of this machine's packages agree with dpkg's own answer for them.
TEST(InstalledSoftwareListenerTest, EventsOfThisMachineAgreeWithDpkgQuery) {
    // command -v prints a path only when dpkg-query exists, so no complete output line means it is
    // absent; the status file must also open.
    if (lines(commandOutput("command -v dpkg-query")).empty() || !std::ifstream(InstalledSoftwareUtil::STATUS_PATH)) {
        // In CI a missing prerequisite fails the test instead of skipping it, so the comparison
        // cannot silently stop running there.
        if (qnova_test::inCi()) {
            FAIL() << "CI runs on Debian: dpkg-query and " << InstalledSoftwareUtil::STATUS_PATH << " must be there";
        }
        GTEST_SKIP() << "no dpkg on this machine";
    }
    // A few installed packages of one architecture each, as dpkg lists them.
    // The log that records their install is the test's own: a long-lived
    // machine's logs may have rotated every install away.
    // name: the fields of each of its lines (state, name, architecture, version, maintainer)
    std::map<std::string, std::vector<std::vector<std::string>>> answers;
    for (const std::string& line : lines(commandOutput(
             "dpkg-query -W -f='${db:Status-Abbrev}\\t${Package}\\t${Architecture}\\t${Version}\\t${Maintainer}\\n'"))) {
        std::vector<std::string> fields;
        std::istringstream split(line);
        for (std::string field; std::getline(split, field, '\t');) {
            fields.push_back(field);
        }
        // Keeps rows with all five fields whose status starts with "ii" (wanted install,
        // installed). Rows group by package name, so a package installed for two architectures
        // gets two rows.
        if (fields.size() == 5 && fields[0].rfind("ii", 0) == 0) {
            answers[fields[1]].push_back(std::move(fields));
        }
    }
    qnova_test::TempDir dir;
    std::string log;
    std::map<std::string, std::string> expected;  // name: "name<TAB>version<TAB>maintainer"
    for (const auto& [name, found] : answers) {
        // Names with more than one installed architecture are skipped, so each expected event
        // matches exactly one row.
        if (found.size() != 1) {
            continue;
        }
        const std::string& package = found[0][1];
        const std::string& architecture = found[0][2];
        const std::string& version = found[0][3];
        const std::string& maintainer = found[0][4];
        // The seconds digit is the count of packages taken so far, giving 14:22:30, 14:22:31 and
        // 14:22:32 for the three lines.
        log += "2024-03-05 14:22:3" + std::to_string(expected.size()) + " install " + package + ":" + architecture +
               " <none> " + version + "\n";
        expected[package] = package + "\t" + version + "\t" + maintainer;
        // Stops at three packages; the map's name order decides which three are taken.
        if (expected.size() == 3) {
            break;
        }
    }
    ASSERT_EQ(expected.size(), 3U) << "dpkg lists fewer than three installed packages";

    // The host's real status file is paired with the test's own log, so events come only from the
    // three logged installs, however the host's logs have rotated.
    InstalledSoftwareListener listener(std::make_unique<TimerUtil>(0.0), InstalledSoftwareUtil::STATUS_PATH,
                                       std::vector<std::string>{dir.write("dpkg.log", log)});
    const std::vector<dto::EventDto> batch = listener.getLogs();
    ASSERT_EQ(batch.size(), expected.size()) << log;
    // Only the shape is matched, e.g. 2024-03-05T14:22:30.0000Z, since the hour written depends on
    // the process's time zone.
    const std::regex stamp(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.0000Z)");
    for (const dto::EventDto& event : batch) {
        EXPECT_EQ(event.message, dto::SOFTWAREINSTALLEDLABEL);
        EXPECT_EQ(event.osType, "Linux");
        const auto& package = std::get<SoftwareInstalledDto::SoftwareInstalled>(event.payload);
        SCOPED_TRACE(package.name);
        // Each event must name an expected package; erasing it once matched makes a duplicate
        // event fail here.
        ASSERT_EQ(expected.count(package.name), 1U);
        EXPECT_EQ(package.name + "\t" + package.version + "\t" + package.publisher, expected.at(package.name));
        EXPECT_TRUE(std::regex_match(package.installed, stamp)) << package.installed;
        expected.erase(package.name);
    }
}
