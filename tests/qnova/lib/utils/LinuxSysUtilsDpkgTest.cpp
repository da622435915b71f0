/*
 * Tests how LinuxSysUtils builds the installed-software list from a dpkg status file and a list of
 * log files. The fixture writes the status text and logs into a temporary directory, calls
 * getLinuxInstalledSoftware with them, and compares the result with entries built by package and
 * nanoAt. An entry appears for each logged install of a package with a complete status paragraph,
 * taking version and publisher from the status file and the date from the log, converted from the
 * TZ zone to UTC.
 */
#include <stdlib.h>

#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qnova/lib/utils/LinuxSysUtils.h"
#include "tests/support/TempDir.h"

using qnova_audit::LinuxSysUtils;

namespace {

// Four paragraphs: nano complete, vim complete with Status first, and libc6 twice for two
// architectures; the expected results show the later libc6 paragraph (2.36-10, amd64 maintainer)
// wins even for a libc6:i386 log line.
const char* const STATUS = R"(Package: nano
Status: install ok installed
Priority: important
Version: 7.2-1
Maintainer: Debian Nano Team <pkg-nano@lists.example.org>
Description: small, friendly text editor

Package: vim
Status: install ok installed
Maintainer: Debian Vim Maintainers <team+vim@tracker.example.org>
Version: 2:9.0.1378-2

Package: libc6
Architecture: i386
Version: 2.36-9
Maintainer: GNU Libc Maintainers <i386@example.org>

Package: libc6
Architecture: amd64
Version: 2.36-10
Maintainer: GNU Libc Maintainers <amd64@example.org>
)";

// Each test runs in its own process; TZ is set for the conversion of the
// log's local times and restored afterwards.
class DpkgReaderTest : public ::testing::Test {
protected:
    // Saves any TZ so TearDown can put it back, then starts each test in UTC so log times pass
    // through unchanged.
    void SetUp() override {
        if (const char* tz = ::getenv("TZ")) {
            m_savedTz = tz;
        }
        useZone("UTC0");
    }
    // Restores the saved TZ, or removes it when none was set, and calls tzset so later conversions
    // in the process use the restored zone.
    void TearDown() override {
        if (m_savedTz) {
            ::setenv("TZ", m_savedTz->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    // tzset makes the C library reread TZ; without it local-time conversion could keep the
    // previous zone.
    static void useZone(const char* tz) {
        ::setenv("TZ", tz, 1);
        ::tzset();
    }

    // The second log is either dpkg.log.1 holding rotatedLog or a path nothing writes, so the
    // reader is given one missing log whenever no rotated text is passed.
    std::vector<InstalledSoftware> read(const std::string& status, const std::string& log,
                                        const std::string& rotatedLog = {}) {
        std::vector<std::string> logs{m_dir.write("dpkg.log", log)};
        logs.push_back(rotatedLog.empty() ? m_dir.file("absent.log") : m_dir.write("dpkg.log.1", rotatedLog));
        return LinuxSysUtils().getLinuxInstalledSoftware(m_dir.write("status", status), logs);
    }

    qnova_test::TempDir m_dir;

private:
    std::optional<std::string> m_savedTz;
};

// Builds an expected entry whose fifth field is always Linux; an empty date is what a line with a
// bad date yields.
InstalledSoftware package(const std::string& name, const std::string& version, const std::string& publisher,
                          const std::string& date) {
    return {name, version, publisher, date, "Linux"};
}

const InstalledSoftware NANO = package("nano", "7.2-1", "Debian Nano Team <pkg-nano@lists.example.org>", "");

InstalledSoftware nanoAt(const std::string& date) {
    InstalledSoftware p = NANO;
    p.installedDate = date;
    return p;
}

}  // namespace

// Of eight log lines only two yield entries: status, remove and upgrade lines are skipped, and
// unknown-pkg has no status paragraph. Entries follow log order, the rotated log's after the main
// log's.
TEST_F(DpkgReaderTest, ReportsEachLoggedInstallOfAListedPackageInLogOrder) {
    const std::string log =
        "2024-03-05 14:22:30 startup archives unpack\n"
        "2024-03-05 14:22:31 install nano:amd64 <none> 7.2-1\n"
        "2024-03-05 14:22:31 status half-installed nano:amd64 7.2-1\n"
        "2024-03-05 14:22:32 status installed nano:amd64 7.2-1\n"
        "2024-03-05 14:22:33 install unknown-pkg:amd64 <none> 1.0\n"
        "2024-03-06 09:00:00 remove nano:amd64 7.2-1 <none>\n"
        "2024-03-06 09:05:00 upgrade vim:amd64 2:9.0.1378-1 2:9.0.1378-2\n"
        "2024-03-07 10:00:00 install nano:amd64 <none> 7.2-1\n";
    const std::string rotated = "2024-02-01 08:00:00 install libc6:i386 <none> 2.36-9\n";
    const std::vector<InstalledSoftware> expected{
        nanoAt("2024-03-05T14:22:31.0000Z"),
        nanoAt("2024-03-07T10:00:00.0000Z"),
        // dpkg.log.1 comes second; the later libc6 paragraph holds the table entry.
        package("libc6", "2.36-10", "GNU Libc Maintainers <amd64@example.org>", "2024-02-01T08:00:00.0000Z"),
    };
    EXPECT_EQ(read(STATUS, log, rotated), expected);
}

// Only install lines count, and the field after install must be a name, a colon and an
// architecture, with the name matching a status package exactly: extra spaces before it are fine,
// while a bare name, an empty name or nano-doc are not.
TEST_F(DpkgReaderTest, OnlyInstallActionLinesWithAPackageMatch) {
    struct Case {
        const char* line;
        bool reported;
    };
    const Case cases[] = {
        {"2024-03-05 14:22:31 install nano:amd64 <none> 7.2-1", true},
        {"2024-03-05 14:22:31 install    nano:all <none> 7.2-1", true},
        {"2024-03-05 14:22:31 status installed nano:amd64 7.2-1", false},
        {"2024-03-05 14:22:31 status half-installed nano:amd64 7.2-1", false},
        {"2024-03-05 14:22:31 upgrade nano:amd64 7.1 7.2-1", false},
        {"2024-03-05 14:22:31 install nano", false},
        {"2024-03-05 14:22:31 install    ", false},
        {"2024-03-05 14:22:31 install :amd64", false},
        {"2024-03-05 14:22:31 install nano-doc:all <none> 7.2-1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(read(STATUS, std::string(c.line) + "\n").size(), c.reported ? 1U : 0U);
    }
}

// short lacks Maintainer and last lacks Version, even in a paragraph ending at end of file, so
// only next is reported, with the status version 2.0 rather than the log's.
TEST_F(DpkgReaderTest, StatusParagraphsNeedVersionAndMaintainer) {
    const std::string status =
        "Package: short\n"
        "Version: 1.0\n"
        "\n"
        "Package: next\n"
        "Maintainer: Next Team <next@example.org>\n"
        "Version: 2.0\n"
        "\n"
        "Package: last\n"
        "Maintainer: Last Team <last@example.org>\n";  // ends at end of file
    const std::string log =
        "2024-01-01 00:00:00 install short:amd64 <none> 1.0\n"
        "2024-01-01 00:00:01 install next:amd64 <none> 2.0\n"
        "2024-01-01 00:00:02 install last:amd64 <none> 3.0\n";
    const std::vector<InstalledSoftware> expected{
        package("next", "2.0", "Next Team <next@example.org>", "2024-01-01T00:00:01.0000Z")};
    EXPECT_EQ(read(status, log), expected);
}

// Whitespace after the colon and at the line end, a carriage return included, is trimmed while
// inner runs stay; an empty Maintainer still counts. Bytes that are not valid UTF-8, such as 0xE9
// and 0xFF, become the replacement character EF BF BD in both publisher and version.
TEST_F(DpkgReaderTest, MaintainerTextIsTheTrimmedRestAndTextsAreValidUtf8) {
    struct Case {
        std::string maintainer;  // the whole line
        std::string version;
        std::string publisher;
        std::string expectedVersion;
    };
    const Case cases[] = {
        {"Maintainer: Debian Team <a@example.org>", "1.0", "Debian Team <a@example.org>", "1.0"},
        {"Maintainer:\tTabbed <b@example.org>", "1.0", "Tabbed <b@example.org>", "1.0"},
        {"Maintainer:", "1.0", "", "1.0"},
        {"Maintainer:    Padded   Name  \r", "1.0", "Padded   Name", "1.0"},
        {"Maintainer: Jos\xE9 <c@example.org>", "1.0\xFF", "Jos\xEF\xBF\xBD <c@example.org>", "1.0\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.maintainer);
        const std::string status = "Package: pkg\n" + c.maintainer + "\nVersion: " + c.version + "\n";
        const auto found = read(status, "2024-01-01 00:00:00 install pkg:amd64 <none> 1.0\n");
        ASSERT_EQ(found.size(), 1U);
        EXPECT_EQ(found[0].publisher, c.publisher);
        EXPECT_EQ(found[0].version, c.expectedVersion);
    }
}

// Zones are POSIX TZ strings, where QNV-2 is two hours east of UTC: 14:22:31 local becomes
// 12:22:31Z, and 01:00 at a new year becomes 23:00 of the year before. The CET rule checks summer
// (+2) against winter (+1). Lines with no parseable date or time are still reported, with an empty
// date.
TEST_F(DpkgReaderTest, LocalLogTimesBecomeUtcAndBadDatesStayEmpty) {
    struct Case {
        const char* zone;
        const char* line;
        const char* installed;
    };
    const Case cases[] = {
        {"UTC0", "2024-03-05 14:22:31 install nano:amd64 <none> 7.2-1", "2024-03-05T14:22:31.0000Z"},
        {"QNV-2", "2024-03-05 14:22:31 install nano:amd64 <none> 7.2-1", "2024-03-05T12:22:31.0000Z"},
        {"QNV-2", "2024-01-01 01:00:00 install nano:amd64 <none> 7.2-1", "2023-12-31T23:00:00.0000Z"},
        {"QNV+5", "2023-12-31 22:00:00 install nano:amd64 <none> 7.2-1", "2024-01-01T03:00:00.0000Z"},
        // summer and winter time of one zone
        {"CET-1CEST,M3.5.0,M10.5.0/3", "2024-07-01 12:00:00 install nano:amd64 <none> 7.2-1",
         "2024-07-01T10:00:00.0000Z"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", "2024-01-15 12:00:00 install nano:amd64 <none> 7.2-1",
         "2024-01-15T11:00:00.0000Z"},
        {"UTC0", "garbage install nano:amd64 <none> 7.2-1", ""},
        {"UTC0", "2024-13-05 14:22:31 install nano:amd64 <none> 7.2-1", ""},
        {"UTC0", "2024-03-05 install nano:amd64 <none> 7.2-1", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + c.line);
        useZone(c.zone);
        const auto found = read(STATUS, std::string(c.line) + "\n");
        ASSERT_EQ(found.size(), 1U);
        EXPECT_EQ(found[0].installedDate, c.installed);
    }
}

// Logs that do not exist yield an empty list without error, while a missing status file throws
// runtime_error with this exact message.
TEST_F(DpkgReaderTest, MissingLogsGiveNothingAndAMissingStatusFileThrows) {
    LinuxSysUtils utils;
    const std::string status = m_dir.write("status", STATUS);
    EXPECT_TRUE(utils.getLinuxInstalledSoftware(status, {m_dir.file("dpkg.log"), m_dir.file("dpkg.log.1")}).empty());
    try {
        utils.getLinuxInstalledSoftware(m_dir.file("no-status"), {m_dir.write("dpkg.log", "")});
        FAIL() << "a missing status file must throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to open packages file.");
    }
}
