#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "dto/EventWriter.h"
#include "qnova/lib/utils/CalendarTime.h"
#include "qnova/lib/utils/Diagnostics.h"
#include "qnova/lib/utils/JsonReader.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/support/StderrCapture.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestEnvironment.h"
#include "tests/transport/TransportTestEvents.h"
#include "transport/Logger.h"
#include "transport/LoggingEventExporter.h"

using qnova_test::readFile;
using qnova_test::TempDir;

namespace {

// Rotated files of a log directory by slot, and the current file's content.
struct LogFiles {
    std::map<int, std::vector<std::string>> rotated;  // slot -> contents
    std::string current;
    std::size_t other = 0;                            // files that match no pattern
};

LogFiles scan(const std::filesystem::path& dir, const std::string& ext) {
    const std::regex rotatedName("event_\\d{4}-\\d{2}-\\d{2}_\\d{2}-\\d{2}-\\d{2}_(\\d+)\\." + ext);
    LogFiles files;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        std::smatch match;
        if (name == "event_logging." + ext) {
            files.current = readFile(entry.path().string());
        } else if (entry.is_regular_file() && std::regex_match(name, match, rotatedName)) {
            files.rotated[std::stoi(match[1])].push_back(readFile(entry.path().string()));
        } else {
            ++files.other;
        }
    }
    return files;
}

std::string line(char c, std::size_t size) {
    return std::string(size, c);
}

// The logger's own clock: time() reads the coarse clock, which near a
// second's turn can still give the second before the one the logger saw.
std::time_t seconds() {
    return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
}

// Waits until the second after `now` has begun, so that files opened from
// then on get names other than those opened before.
void waitForTheNextSecond(std::time_t now = seconds()) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (seconds() <= now && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

TEST(LoggerTest, RotatesOnceTheLimitIsPassed) {
    struct Case {
        const char* name;
        double limitKB;
        std::vector<std::size_t> lines;  // sizes written, in order
        std::size_t rotations;
        std::size_t currentLines;        // lines left in the current file
    };
    const Case cases[] = {
        {"second 600-byte line passes 1 KB", 1, {600, 600}, 1, 0},
        {"exactly 1024 bytes does not pass 1 KB", 1, {1024}, 0, 1},
        {"the next non-empty line does", 1, {1024, 1}, 1, 0},
        {"an empty line adds nothing", 1, {1024, 0, 0}, 0, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        {
            Logger logger(c.limitKB, 10, dir.file("logs"), "json");
            for (std::size_t size : c.lines) {
                logger.writeLine(line('x', size));
            }
        }
        const LogFiles files = scan(dir.file("logs"), "json");
        EXPECT_EQ(files.rotated.size(), c.rotations);
        EXPECT_EQ(std::count(files.current.begin(), files.current.end(), '\n'),
                  static_cast<std::ptrdiff_t>(c.currentLines));
        EXPECT_EQ(files.other, 0u);
    }
    // The line that passes the limit still goes to the file being rotated.
    TempDir dir;
    {
        Logger logger(1, 3, dir.path().string(), "log");
        logger.writeLine(line('a', 600));
        logger.writeLine(line('b', 600));
    }
    const LogFiles files = scan(dir.path(), "log");
    ASSERT_EQ(files.rotated.count(0), 1u);
    EXPECT_EQ(files.rotated.at(0).front(), line('a', 600) + "\n" + line('b', 600) + "\n");
    EXPECT_EQ(files.current, "");
}

TEST(LoggerTest, CyclesThroughItsSlotsRemovingTheOldestFile) {
    TempDir dir;
    // Each 2000-byte line passes the 1 KB limit: one rotation per line.
    {
        Logger logger(1, 3, dir.path().string(), "json");
        for (char c : std::string("abcdefg")) {
            logger.writeLine(line(c, 2000));
        }
        logger.writeLine("tail");
    }
    const LogFiles files = scan(dir.path(), "json");
    // Seven rotations over three slots: slot 0 got a, d, g; slot 1 b, e; slot 2 c, f.
    ASSERT_EQ(files.rotated.size(), 3u);
    const std::map<int, char> last{{0, 'g'}, {1, 'e'}, {2, 'f'}};
    for (const auto& [slot, c] : last) {
        SCOPED_TRACE("slot " + std::to_string(slot));
        ASSERT_EQ(files.rotated.at(slot).size(), 1u);
        EXPECT_EQ(files.rotated.at(slot).front(), line(c, 2000) + "\n");
    }
    EXPECT_EQ(files.current, "tail\n");
    EXPECT_EQ(files.other, 0u);
}

TEST(LoggerTest, ABatchOfLinesRotatesWhereLineByLineWritesWould) {
    const std::vector<std::string> lines{line('a', 600), line('b', 600), line('c', 2000), line('d', 100),
                                         line('e', 600), line('f', 700), line('g', 50)};
    TempDir batched, single;
    {
        Logger logger(1, 5, batched.path().string(), "json");
        logger.writeLines(lines);
    }
    {
        Logger logger(1, 5, single.path().string(), "json");
        for (const std::string& l : lines) {
            logger.writeLine(l);
        }
    }
    const LogFiles expected = scan(single.path(), "json");
    const LogFiles got = scan(batched.path(), "json");
    EXPECT_EQ(expected.rotated, got.rotated);
    EXPECT_EQ(expected.current, got.current);
    EXPECT_EQ(3u, got.rotated.size());
    EXPECT_EQ(line('g', 50) + "\n", got.current);
}

// A batch of more lines than one system call takes pieces (two per line),
// empty lines among them, arrives whole and in order.
TEST(LoggerTest, ALargeBatchIsWrittenWholeAndInOrder) {
    std::vector<std::string> lines;
    std::string expected;
    for (std::size_t i = 0; i < 5000; ++i) {
        lines.push_back(i % 7 == 0 ? std::string() : std::to_string(i) + line('x', i % 300));
        expected += lines.back() + "\n";
    }
    TempDir dir;
    {
        Logger logger(1 << 20, 5, dir.path().string(), "json");
        logger.writeLines(lines);
    }
    const LogFiles got = scan(dir.path(), "json");
    EXPECT_TRUE(got.rotated.empty());
    EXPECT_EQ(expected, got.current);
}

TEST(LoggerTest, RestartAppendsToTheCurrentFileAndCountsItsSize) {
    TempDir dir;
    {
        Logger logger(1, 2, dir.path().string(), "json");
        logger.writeLine(line('a', 600));
    }
    {
        Logger logger(1, 2, dir.path().string(), "json");
        EXPECT_EQ(scan(dir.path(), "json").current, line('a', 600) + "\n");
        // 600 bytes from the earlier run plus 600 now pass 1 KB.
        logger.writeLine(line('b', 600));
    }
    const LogFiles files = scan(dir.path(), "json");
    ASSERT_EQ(files.rotated.size(), 1u);
    EXPECT_EQ(files.rotated.at(0).front(), line('a', 600) + "\n" + line('b', 600) + "\n");
    EXPECT_EQ(files.current, "");
}

// A limit of 0 or less rotates on every line: the slots would keep only the
// last few lines, and every line before them would be removed.
TEST(LoggerTest, RefusesSettingsThatWouldLoseLinesBeforeTouchingAnyFile) {
    struct Case {
        double limitKB;
        int slots;
        const char* said;
    };
    const Case cases[] = {
        {1, 0, "Logger needs at least one log file slot, got 0"},
        {1, -1, "Logger needs at least one log file slot, got -1"},
        {0, 2, "Logger needs a positive size limit in kilobytes, got 0"},
        {-1, 2, "Logger needs a positive size limit in kilobytes, got -1"},
        {std::nan(""), 2, "Logger needs a positive size limit in kilobytes, got nan"},
        {HUGE_VAL, 2, "Logger needs a positive size limit in kilobytes, got inf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.said);
        TempDir dir;
        try {
            Logger logger(c.limitKB, c.slots, dir.file("logs"), "json");
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.said);
        }
        EXPECT_FALSE(std::filesystem::exists(dir.file("logs")));
    }
}

TEST(LoggerTest, CreatesPrivateFilesAndNeverWritesThroughALink) {
    TempDir dir;
    const mode_t previous = ::umask(022);
    {
        Logger logger(1, 2, dir.path().string(), "json");
        logger.writeLine("x");
    }
    ::umask(previous);
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("event_logging.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    const std::string victim = dir.write("victim", "keep\n");
    std::filesystem::create_directory(dir.file("linked"));
    std::filesystem::create_symlink(victim, dir.file("linked/event_logging.json"));
    EXPECT_THROW(Logger(1, 2, dir.file("linked"), "json"), std::runtime_error);
    EXPECT_EQ(readFile(victim), "keep\n");
}

TEST(LoggerTest, FailedRotationKeepsEveryRotatedFileAndLoggingGoesOn) {
    TempDir dir;
    // One slot: each rotation replaces the file rotated before it.
    Logger logger(1, 1, dir.path().string(), "json");
    // The next file is opened in a later second than this one, so the two
    // rotated names differ.
    waitForTheNextSecond();
    const std::time_t before = seconds();
    logger.writeLine(line('a', 2000));
    const std::time_t after = seconds();
    ASSERT_EQ(scan(dir.path(), "json").rotated.at(0), std::vector<std::string>{line('a', 2000) + "\n"});
    // A folder holds the name the next rotation would give the current
    // file, named with the second that file was opened: the rename fails.
    for (std::time_t t = before; t <= after; ++t) {
        std::filesystem::create_directory(
            dir.file("event_" + qnova_lib::CalendarTime::formatLocal(t, "%Y-%m-%d_%H-%M-%S") + "_0.json"));
    }
    logger.writeLine("first");
    testing::internal::CaptureStderr();
    logger.writeLine(line('b', 2000));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Logger: cannot rotate"), std::string::npos) << err;
    // The file rotated before is kept: it is removed only once the current
    // file has taken its place.
    EXPECT_EQ(scan(dir.path(), "json").rotated.at(0), std::vector<std::string>{line('a', 2000) + "\n"});

    // The current file goes on under a fresh count.
    logger.writeLine("after");
    EXPECT_EQ(readFile(dir.file("event_logging.json")), "first\n" + line('b', 2000) + "\nafter\n");
}

TEST(LoggerTest, ACurrentFileMovedOrRemovedIsOpenedAnewOnce) {
    struct Case {
        const char* name;
        std::function<void(const TempDir&)> act;
        const char* left;  // where the old lines are then, if anywhere
    };
    const Case cases[] = {
        {"removed", [](const TempDir& d) { std::filesystem::remove(d.file("event_logging.json")); }, nullptr},
        {"moved", [](const TempDir& d) { std::filesystem::rename(d.file("event_logging.json"), d.file("old.json")); },
         "old.json"},
        // logrotate's "create": moved, and an empty file put in its place.
        {"moved and replaced",
         [](const TempDir& d) {
             std::filesystem::rename(d.file("event_logging.json"), d.file("old.json"));
             d.write("event_logging.json", "");
         },
         "old.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const mode_t previous = ::umask(0);
        Logger logger(1, 2, dir.path().string(), "json");
        logger.writeLine(line('a', 600));
        c.act(dir);
        testing::internal::CaptureStderr();
        logger.writeLine(line('b', 600));
        logger.writeLines({"c", "d"});
        const std::string err = testing::internal::GetCapturedStderr();
        ::umask(previous);

        const std::string current = dir.file("event_logging.json");
        const std::string said = "Logger: " + current + " was moved or removed; writing to a new file";
        const std::size_t at = err.find(said);
        EXPECT_NE(at, std::string::npos) << err;
        EXPECT_EQ(err.find(said, at + 1), std::string::npos) << err;
        // Counted from zero in the new file: 600 bytes do not rotate it.
        EXPECT_EQ(readFile(current), line('b', 600) + "\nc\nd\n");
        if (c.left != nullptr) {
            EXPECT_EQ(readFile(dir.file(c.left)), line('a', 600) + "\n");
        }
        struct stat st {};
        ASSERT_EQ(::stat(current.c_str(), &st), 0);
        if (std::string(c.name) != "moved and replaced") {  // that one is not the logger's
            EXPECT_EQ(st.st_mode & 07777, 0640u);
        }
    }
}

TEST(LoggerTest, ARemovedFolderIsMadeAgainAndNothingWrittenAfterIsLost) {
    struct Case {
        const char* name;
        const char* removed;  // under the temporary folder; the log folder is events/os
    };
    const Case cases[] = {
        {"the log folder", "events/os"},
        {"the log folder and its parent", "events"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string folder = dir.file("events/os");
        const mode_t previous = ::umask(0);  // the modes as made
        Logger logger(1, 10, folder, "json");
        // 400-byte lines pass the 1 KB limit at every third: rotations before
        // and after the removal.
        int next = 0;
        const auto batch = [&](int lines) {
            std::vector<std::string> batchLines;
            for (int i = 0; i < lines; ++i, ++next) {
                const std::string number = std::to_string(next);
                batchLines.push_back(number + line('x', 400 - number.size()));
            }
            logger.writeLines(batchLines);
        };
        batch(4);
        logger.writeLine("single");
        std::filesystem::remove_all(dir.file(c.removed));
        testing::internal::CaptureStderr();
        const int first = next;
        batch(5);
        logger.writeLine(std::to_string(next++) + line('y', 100));
        batch(4);
        const std::string err = testing::internal::GetCapturedStderr();
        ::umask(previous);

        const std::string said = "Logger: the folder " + folder + " was removed; made it again";
        const std::size_t at = err.find(said);
        EXPECT_NE(at, std::string::npos) << err;
        EXPECT_EQ(err.find(said, at + 1), std::string::npos) << err;
        EXPECT_EQ(err.find("lost"), std::string::npos) << err;

        // Every line written after the removal is in the folder made again,
        // once, and whole.
        std::multiset<int> found;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            std::istringstream text(readFile(entry.path().string()));
            for (std::string l; std::getline(text, l);) {
                found.insert(std::stoi(l));
                EXPECT_TRUE(l.size() == 400 || l.find('y') != std::string::npos) << l;
            }
            struct stat st {};
            ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0640u) << entry.path();
        }
        std::multiset<int> written;
        for (int n = first; n < next; ++n) {
            written.insert(n);
        }
        EXPECT_EQ(found, written);
        EXPECT_FALSE(scan(folder, "json").rotated.empty());  // rotated in the new folder too
        for (const std::string& made : {dir.file("events"), folder}) {
            struct stat st {};
            ASSERT_EQ(::stat(made.c_str(), &st), 0) << made;
            EXPECT_EQ(st.st_mode & 07777, 0750u) << made;
        }
    }
}

TEST(LoggerTest, FoldersItCreatesAre0750WhateverTheUmask) {
    TempDir dir;
    std::filesystem::create_directory(dir.file("kept"));
    ::chmod(dir.file("kept").c_str(), 0711);
    struct Case {
        const char* folder;
        std::vector<std::pair<std::string, mode_t>> modes;
    };
    const Case cases[] = {
        {"events/os", {{"events", 0750}, {"events/os", 0750}}},
        {"kept/new", {{"kept", 0711}, {"kept/new", 0750}}},  // a folder already there keeps its mode
    };
    for (mode_t mask : {mode_t{0}, mode_t{077}}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.folder) + " under umask " + std::to_string(mask));
            std::filesystem::remove_all(dir.file("events"));
            std::filesystem::remove_all(dir.file("kept/new"));
            const mode_t previous = ::umask(mask);
            { Logger logger(1, 2, dir.file(c.folder), "json"); }
            ::umask(previous);
            for (const auto& [folder, mode] : c.modes) {
                struct stat st {};
                ASSERT_EQ(::stat(dir.file(folder).c_str(), &st), 0) << folder;
                EXPECT_EQ(st.st_mode & 07777, mode) << folder;
            }
        }
    }
}

// A folder that another user can change lets that user choose where root
// appends every event: such a folder is refused at start-up with a message
// naming it, its owner and its mode, and nothing is written there. What root
// alone controls, or what only the levels above leave to a user, is taken.
TEST(LoggerTest, LogFoldersAnotherUserCouldSteerAreRefusedAtStartUp) {
    QNOVA_REQUIRE_ROOT();
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const uid_t other = nobody->pw_uid;
    struct Case {
        const char* name;
        std::function<void(const TempDir&)> prepare;
        const char* folder;   // the log folder, under the temporary folder
        const char* written;  // where the file then is; nullptr: refused
        std::vector<std::string> said;  // in the refusal
    };
    const auto folderOf = [](const TempDir& d, const char* name, mode_t mode, uid_t owner) {
        std::filesystem::create_directories(d.file(name));
        ASSERT_EQ(::chmod(d.file(name).c_str(), mode), 0);
        ASSERT_EQ(::chown(d.file(name).c_str(), owner, 0), 0);
    };
    const Case cases[] = {
        {"owned by another user", [&](const TempDir& d) { folderOf(d, "logs", 0755, other); }, "logs", nullptr,
         {"Refusing output folder ", "/logs: it is owned by nobody", "with mode 0755"}},
        {"writable by others", [&](const TempDir& d) { folderOf(d, "logs", 0777, 0); }, "logs", nullptr,
         {"/logs: it is owned by root", "with mode 0777"}},
        {"writable by its group", [&](const TempDir& d) { folderOf(d, "logs", 0770, 0); }, "logs", nullptr,
         {"with mode 0770"}},
        {"to be made in a folder others can write", [&](const TempDir& d) { folderOf(d, "open", 0777, 0); },
         "open/logs", nullptr, {"/open/logs: the folder it would be made in, ", "/open, is owned by root", "0777"}},
        {"another user's link to root's folder",
         [&](const TempDir& d) {
             folderOf(d, "real", 0750, 0);
             std::filesystem::create_directory_symlink(d.file("real"), d.file("logs"));
             ASSERT_EQ(::lchown(d.file("logs").c_str(), other, 0), 0);
         },
         "logs", nullptr, {"/logs: its symbolic link ", "is owned by nobody"}},
        {"root's link to root's folder",
         [&](const TempDir& d) {
             folderOf(d, "real", 0750, 0);
             std::filesystem::create_directory_symlink("real", d.file("logs"));
         },
         "logs", "real", {}},
        {"made in a root-owned sticky folder", [&](const TempDir& d) { folderOf(d, "shared", 01777, 0); },
         "shared/logs", "shared/logs", {}},
        {"root's own temporary folder", [](const TempDir&) {}, ".", ".", {}},
        // A clone in a user's home: the folders the agent makes are its own.
        {"made under a user's folders",
         [&](const TempDir& d) {
             folderOf(d, "home", 0755, other);
             folderOf(d, "home/clone", 0755, other);
         },
         "home/clone/events/os", "home/clone/events/os", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        ASSERT_NO_FATAL_FAILURE(c.prepare(dir));
        const std::string folder = dir.file(c.folder);
        if (c.written == nullptr) {
            try {
                Logger logger(1, 2, folder, "json");
                ADD_FAILURE() << "accepted " << folder;
            } catch (const std::runtime_error& e) {
                const std::string what = e.what();
                for (const std::string& part : c.said) {
                    EXPECT_NE(what.find(part), std::string::npos) << what;
                }
            }
            for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
                EXPECT_NE(entry.path().filename(), "event_logging.json") << entry.path();
            }
            continue;
        }
        {
            Logger logger(1, 2, folder, "json");
            logger.writeLine("x");
        }
        EXPECT_EQ(readFile(dir.file(std::string(c.written) + "/event_logging.json")), "x\n");
    }
}

// After start-up, a folder replaced behind the logger's back, or made again
// after a removal, is checked as at start-up: a refused one gets no line,
// and the loss is said and counted.
TEST(LoggerTest, ALogFolderReplacedOrRemadeAfterStartUpIsCheckedAgain) {
    QNOVA_REQUIRE_ROOT();
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    struct Case {
        const char* name;
        mode_t parentMode;  // the levels above the log folder are the user's
        uid_t parentOwner;
        std::function<void(const TempDir&)> act;
    };
    const Case cases[] = {
        {"another user swaps in a link", 0755, nobody->pw_uid,
         [&](const TempDir& d) {
             std::filesystem::rename(d.file("parent/logs"), d.file("parent/logs.old"));
             std::filesystem::create_directory_symlink(d.file("victim"), d.file("parent/logs"));
             ASSERT_EQ(::lchown(d.file("parent/logs").c_str(), nobody->pw_uid, 0), 0);
         }},
        {"removed, and would be made again where others can write", 0777, 0,
         [](const TempDir& d) { std::filesystem::remove_all(d.file("parent/logs")); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        std::filesystem::create_directories(dir.file("parent/logs"));
        std::filesystem::create_directories(dir.file("victim"));
        ASSERT_EQ(::chmod(dir.file("parent/logs").c_str(), 0750), 0);
        ASSERT_EQ(::chmod(dir.file("parent").c_str(), c.parentMode), 0);
        ASSERT_EQ(::chown(dir.file("parent").c_str(), c.parentOwner, 0), 0);
        const std::string folder = dir.file("parent/logs");
        Logger logger(1, 2, folder, "json");
        logger.writeLine("before");
        ASSERT_NO_FATAL_FAILURE(c.act(dir));
        qnova_lib::reporter().flushAll();
        qnova_test::StderrCapture capture;
        logger.writeLines({"after", "after"});
        qnova_lib::reporter().flushAll();
        const std::string err = capture.release();
        EXPECT_NE(err.find("Logger: Refusing output folder " + folder + ": "), std::string::npos) << err;
        EXPECT_NE(err.find("2 lines lost"), std::string::npos) << err;
        EXPECT_TRUE(std::filesystem::is_empty(dir.file("victim")));
        std::error_code missing;
        EXPECT_FALSE(std::filesystem::exists(folder + "/event_logging.json", missing));
    }
}

TEST(LoggerTest, ExporterWritesOneStampedCompactLinePerEvent) {
    TempDir dir;
    QnovaStore store{"8.11.0", "0.0.0", "device", "192.0.2.7", "agent-9"};
    auto logger = std::make_shared<Logger>(1024, 2, dir.path().string(), "json");
    LoggingEventExporter exporter(logger, store);
    const auto events = transport_test::processEvents(3);
    exporter.exportData(events);
    exporter.exportData({});

    std::string expected;
    for (const dto::EventDto& e : store.applyStoreToEvent(events)) {
        expected += dto::EventWriter::compact(e) + "\n";
    }
    EXPECT_EQ(readFile(dir.file("event_logging.json")), expected);
    EXPECT_NE(expected.find("\"qnovaId\":\"agent-9\""), std::string::npos);
}

namespace {

// A line of the log: one JSON object told apart by `n`, of one length for
// every n from 100 to 999.
std::string numbered(int n) {
    return "{\"n\":" + std::to_string(n) + ",\"pad\":\"" + line('x', 280) + "\"}";
}

// The numbers of the lines in every file of `dir`, each file in order, the
// files by name; a line that is not one whole JSON object fails the test.
std::multiset<int> numbersIn(const std::filesystem::path& dir) {
    std::multiset<int> found;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::istringstream text(readFile(entry.path().string()));
        for (std::string l; std::getline(text, l);) {
            try {
                found.insert(qnova_lib::JsonReader::parse(l).at("n").get<int>());
            } catch (const std::exception& e) {
                ADD_FAILURE() << entry.path() << ": a line that is not one whole line (" << e.what()
                              << "): " << l.substr(0, 60);
            }
        }
    }
    return found;
}

std::vector<std::string> numberedLines(int first, int count) {
    std::vector<std::string> lines;
    for (int n = first; n < first + count; ++n) {
        lines.push_back(numbered(n));
    }
    return lines;
}

std::multiset<int> range(int first, int count) {
    std::multiset<int> numbers;
    for (int n = first; n < first + count; ++n) {
        numbers.insert(n);
    }
    return numbers;
}

}  // namespace

// A full disk stops a batch's write part-way through a line. The lines
// written whole stay, the part of the next one is cut back so the first
// line after the disk has room again starts a line of its own, and the loss
// counts exactly the lines not in the file.
TEST(LoggerTest, AWriteCutShortLeavesOnlyWholeLinesAndCountsTheRest) {
    const std::size_t lineSize = numbered(100).size() + 1;
    for (const qnova_test::CutShort& c : qnova_test::cutShortCases(lineSize)) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Logger logger(1024, 2, dir.path().string(), "json");
        logger.writeLines(numberedLines(100, 2));
        const std::uintmax_t size = std::filesystem::file_size(dir.file("event_logging.json"));
        const auto limit = static_cast<off_t>(size + c.whole * lineSize + c.part);
        const std::string err = qnova_test::withFileSizeLimit(limit, [&] {
            logger.writeLines(numberedLines(200, 5));
            qnova_lib::reporter().flushAll();
        });
        logger.writeLines(numberedLines(300, 3));

        std::multiset<int> expected = range(100, 2);
        expected.merge(range(200, static_cast<int>(c.whole)));
        expected.merge(range(300, 3));
        EXPECT_EQ(numbersIn(dir.path()), expected);
        const std::string lost = std::to_string(5 - c.whole);
        EXPECT_NE(err.find(lost + " lines lost (" + lost + " since the agent started)"), std::string::npos) << err;
    }
}

// Lines a full disk did not take do not count toward the size limit: were
// they counted, a long spell would rotate once per limit's worth of lost
// lines, each rotation removing the oldest good file.
TEST(LoggerTest, AFullDiskSpellRotatesNoGoodFileAway) {
    TempDir dir;
    Logger logger(1, 2, dir.path().string(), "json");
    // Four 300-byte lines pass 1 KB: two rotated files of four lines each.
    logger.writeLines(numberedLines(100, 8));
    logger.writeLine(numbered(108));
    ASSERT_EQ(scan(dir.path(), "json").rotated.size(), 2u);
    const auto limit = static_cast<off_t>(std::filesystem::file_size(dir.file("event_logging.json")) + 150);
    const std::string err = qnova_test::withFileSizeLimit(limit, [&] {
        for (int batch = 0; batch < 10; ++batch) {
            logger.writeLines(numberedLines(200 + 5 * batch, 5));
        }
        qnova_lib::reporter().flushAll();
    });
    logger.writeLines(numberedLines(300, 2));

    std::multiset<int> expected = range(100, 9);
    expected.merge(range(300, 2));
    EXPECT_EQ(numbersIn(dir.path()), expected);
    EXPECT_NE(err.find("(50 since the agent started)"), std::string::npos) << err;
}

// The loss total and the other messages of a log have keys of their own: a
// window whose last message was another one ("moved or removed") would
// otherwise end without the total.
TEST(LoggerTest, TheLastLossLineOfAWindowCarriesTheTotal) {
    TempDir dir;
    Logger logger(1024, 2, dir.path().string(), "json");
    logger.writeLine(numbered(100));
    const auto limit = static_cast<off_t>(std::filesystem::file_size(dir.file("event_logging.json")));
    std::string err = qnova_test::withFileSizeLimit(limit, [&] {
        logger.writeLines(numberedLines(200, 2));
        logger.writeLines(numberedLines(300, 3));
    });
    std::filesystem::remove(dir.file("event_logging.json"));
    err += qnova_test::stderrThroughPipe([&] {
        logger.writeLine(numbered(400));
        qnova_lib::reporter().flushAll();
    });
    EXPECT_NE(err.find("was moved or removed"), std::string::npos) << err;
    EXPECT_NE(err.find("3 lines lost (5 since the agent started)"), std::string::npos) << err;
}

namespace {

// A file named as the log names its rotated files, written `age` seconds ago.
std::string rotatedFile(const TempDir& dir, int index, int slot, int age) {
    const std::string name = "event_2024-01-01_00-00-" + std::string(index < 10 ? "0" : "") + std::to_string(index) +
                             "_" + std::to_string(slot) + ".json";
    dir.write(name, "earlier " + std::to_string(index) + "\n");
    const timespec when[2] = {{::time(nullptr) - age, 0}, {::time(nullptr) - age, 0}};
    ::utimensat(AT_FDCWD, dir.file(name).c_str(), when, 0);
    return name;
}

// The rotated files of `dir`, oldest first by their last write.
std::vector<std::string> rotatedContents(const TempDir& dir) {
    std::vector<std::pair<std::filesystem::file_time_type, std::string>> files;
    const std::regex rotatedName("event_\\d{4}-\\d{2}-\\d{2}_\\d{2}-\\d{2}-\\d{2}_\\d+\\.json");
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        if (std::filesystem::is_regular_file(entry.symlink_status()) &&
            std::regex_match(entry.path().filename().string(), rotatedName)) {
            files.emplace_back(entry.last_write_time(), readFile(entry.path().string()));
        }
    }
    std::sort(files.begin(), files.end());
    std::vector<std::string> contents;
    for (const auto& [when, content] : files) {
        contents.push_back(content);
    }
    return contents;
}

}  // namespace

// The rotated files that earlier runs left in the folder count toward the
// slots, oldest first: a host restarted daily would otherwise keep them all.
TEST(LoggerTest, RestartsLeaveAtMostMaxLogFilesRotatedFilesTheNewest) {
    struct Case {
        const char* name;
        int slots;
        int earlier;                   // rotated files left by earlier runs, oldest first
        std::vector<int> rotations;    // by each run now started, one after the other
        std::vector<std::string> kept;  // rotated files' contents, oldest first
        // Each run starts in a second of its own: its rotated files are not
        // named as an earlier run's, which its renames would replace.
        bool secondApart = false;
    };
    const std::string a = line('a', 2000) + "\n";
    const std::string b = line('b', 2000) + "\n";
    const std::string c = line('c', 2000) + "\n";
    const std::string g = line('g', 2000) + "\n";
    const std::string h = line('h', 2000) + "\n";
    const Case cases[] = {
        {"more earlier files than slots", 2, 5, {0}, {"earlier 3\n", "earlier 4\n"}},
        {"earlier files and new rotations", 3, 2, {2}, {"earlier 1\n", a, b}},
        {"fewer than the slots", 4, 2, {1}, {"earlier 0\n", "earlier 1\n", a}},
        {"four restarts that each rotate twice", 2, 0, {2, 2, 2, 2}, {g, h}, true},
        {"a restart after rotations of its own", 2, 1, {1, 2}, {b, c}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TempDir dir;
        for (int i = 0; i < k.earlier; ++i) {
            rotatedFile(dir, i, i, 1000 - i);
        }
        char next = 'a';
        for (int rotations : k.rotations) {
            if (k.secondApart) {
                waitForTheNextSecond();
            }
            Logger logger(1, k.slots, dir.path().string(), "json");
            for (int r = 0; r < rotations; ++r) {
                logger.writeLine(line(next++, 2000));
            }
        }
        EXPECT_EQ(rotatedContents(dir), k.kept);
    }
}

// Only what the log would have made itself is counted, and so ever removed.
TEST(LoggerTest, RotationNeverRemovesAFileTheLogDidNotMake) {
    const passwd* nobody = ::getpwnam("nobody");
    struct Case {
        const char* name;
        const char* entry;
        std::function<void(const TempDir&, const std::string&)> make;
        bool needsRoot = false;
    };
    const auto file = [](const TempDir& d, const std::string& name) { d.write(name, "kept\n"); };
    const Case cases[] = {
        {"another name", "event_logging.json.1", file},
        {"another extension", "event_2024-01-01_00-00-00_0.log", file},
        {"a longer name", "event_2024-01-01_00-00-00_0.json.gz", file},
        {"no slot number", "event_2024-01-01_00-00-00_x.json", file},
        {"another time format", "event_2024-01-01 00:00:00_0.json", file},
        {"a folder", "event_2024-01-01_00-00-00_0.json",
         [](const TempDir& d, const std::string& name) { std::filesystem::create_directory(d.file(name)); }},
        {"a symbolic link", "event_2024-01-01_00-00-00_0.json",
         [](const TempDir& d, const std::string& name) {
             std::filesystem::create_symlink(d.write("target", "kept\n"), d.file(name));
         }},
        {"a file with a second link", "event_2024-01-01_00-00-00_0.json",
         [](const TempDir& d, const std::string& name) {
             std::filesystem::create_hard_link(d.write("second", "kept\n"), d.file(name));
         }},
        {"another user's file", "event_2024-01-01_00-00-00_0.json",
         [&](const TempDir& d, const std::string& name) {
             d.write(name, "kept\n");
             ASSERT_NE(nobody, nullptr);
             ASSERT_EQ(::chown(d.file(name).c_str(), nobody->pw_uid, 0), 0);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && !qnova_test::isRoot()) {
            ASSERT_FALSE(qnova_test::inCi()) << "this case needs root, and CI must run as root";
            continue;
        }
        TempDir dir;
        ASSERT_NO_FATAL_FAILURE(c.make(dir, c.entry));
        const timespec old[2] = {{1, 0}, {1, 0}};  // older than anything the log writes
        ::utimensat(AT_FDCWD, dir.file(c.entry).c_str(), old, AT_SYMLINK_NOFOLLOW);
        {
            Logger logger(1, 1, dir.path().string(), "json");
            logger.writeLine(line('a', 2000));
            logger.writeLine(line('b', 2000));
        }
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(dir.file(c.entry))));
        EXPECT_EQ(rotatedContents(dir).back(), line('b', 2000) + "\n");
    }
}
