#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "dto/EventWriter.h"
#include "qnova/lib/utils/CalendarTime.h"
#include "tests/support/TempDir.h"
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
        } else if (std::regex_match(name, match, rotatedName)) {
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
        {"limit 0: every non-empty line rotates", 0, {5, 0, 7}, 2, 0},
        {"an empty line alone never rotates at limit 0", 0, {0, 0}, 0, 2},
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

TEST(LoggerTest, RefusesFewerThanOneSlotBeforeTouchingAnyFile) {
    for (int slots : {0, -1}) {
        SCOPED_TRACE(slots);
        TempDir dir;
        EXPECT_THROW(Logger(1, slots, dir.file("logs"), "json"), std::invalid_argument);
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

TEST(LoggerTest, FailedRotationIsReportedAndLoggingGoesOn) {
    TempDir dir;
    const std::time_t before = std::time(nullptr);
    Logger logger(1, 2, dir.path().string(), "json");
    const std::time_t after = std::time(nullptr);
    // A folder holds the name slot 0 would get, so the rename of the next
    // rotation fails. The name carries the second the logger opened its file.
    for (std::time_t t = before; t <= after; ++t) {
        std::filesystem::create_directory(
            dir.file("event_" + qnova_lib::CalendarTime::formatLocal(t, "%Y-%m-%d_%H-%M-%S") + "_0.json"));
    }
    logger.writeLine("first");
    testing::internal::CaptureStderr();
    logger.writeLine(line('a', 2000));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Logger: cannot rotate"), std::string::npos) << err;

    // The current file goes on under a fresh count.
    logger.writeLine("after");
    EXPECT_EQ(readFile(dir.file("event_logging.json")), "first\n" + line('a', 2000) + "\nafter\n");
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
