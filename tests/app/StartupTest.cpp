#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/Startup.h"
#include "config/ConfigParser.h"
#include "qnova/lib/utils/Diagnostics.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestEnvironment.h"

namespace {

using qnova_test::TempDir;

TEST(StartupTest, ConfigPathIsTheLastOptionPairAndATrailingOptionIsRefused) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::optional<std::string> path;
    };
    const Case cases[] = {
        {"no arguments", {}, "./config.json"},
        {"short option", {"-c", "agent.json"}, "agent.json"},
        {"long option", {"--config", "/etc/qnova/agent.json"}, "/etc/qnova/agent.json"},
        {"last pair wins", {"-c", "other.json", "--config", "last.json"}, "last.json"},
        {"the argument after an option is its path as it stands", {"-c", "-c", "x.json"}, "-c"},
        {"other arguments are ignored", {"-v", "x.json", "--verbose"}, "./config.json"},
        {"an option among others", {"-v", "-c", "a.json", "x"}, "a.json"},
        {"only a short option", {"-c"}, std::nullopt},
        {"only a long option", {"--config"}, std::nullopt},
        {"a trailing option after a pair", {"-c", "a.json", "--config"}, std::nullopt},
        {"a trailing option after other arguments", {"-v", "-c"}, std::nullopt},
        {"an empty path is still a path", {"-c", ""}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(configPathFromArguments(c.arguments), c.path);
    }
}

TEST(StartupTest, ExecutableDirectoryBecomesTheWorkingDirectory) {
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe");
    EXPECT_EQ(getExecutablePath(), executable.string());
    EXPECT_EQ(getExecutableDirectory(), executable.parent_path().string());

    TempDir dir;
    const std::filesystem::path before = std::filesystem::current_path();
    EXPECT_FALSE(changeWorkingDirectory(""));
    EXPECT_FALSE(changeWorkingDirectory(dir.file("missing")));
    EXPECT_EQ(std::filesystem::current_path(), before);
    ASSERT_TRUE(changeWorkingDirectory(getExecutableDirectory()));
    EXPECT_EQ(std::filesystem::current_path(), executable.parent_path());
    ASSERT_TRUE(changeWorkingDirectory(dir.path().string()));
    EXPECT_EQ(std::filesystem::current_path(), std::filesystem::canonical(dir.path()));
}

// Ownership and modes are set on real files; only root can hand a file to
// another user.
TEST(StartupTest, RefusesFilesThatUsersOtherThanRootCanWrite) {
    QNOVA_REQUIRE_ROOT();
    TempDir dir;
    struct Case {
        const char* name;
        bool directory;
        mode_t mode;
        uid_t owner;
        bool refused;
    };
    const Case cases[] = {
        {"root's file, world-readable", false, 0644, 0, false},
        {"root's file, private", false, 0600, 0, false},
        {"root's file, group-writable", false, 0664, 0, true},
        {"root's file, world-writable", false, 0646, 0, true},
        {"another user's file", false, 0644, 65534, true},
        {"another user's read-only file", false, 0444, 65534, true},
        {"root's folder", true, 0755, 0, false},
        {"root's folder, world-writable with sticky bit", true, 01777, 0, true},
        {"another user's folder", true, 0755, 65534, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("entry" + std::to_string(n++));
        if (c.directory) {
            ASSERT_TRUE(std::filesystem::create_directory(path));
        } else {
            dir.write(std::filesystem::path(path).filename().string(), "{}");
        }
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        ASSERT_EQ(::chown(path.c_str(), c.owner, 0), 0);
        if (c.refused) {
            try {
                requireRootOnlyWritable(path, "configuration file");
                ADD_FAILURE() << "not refused";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()),
                          "Refusing configuration file writable by users other than root: " + path);
            }
        } else {
            EXPECT_NO_THROW(requireRootOnlyWritable(path, "configuration file"));
        }
    }

    // The file a symbolic link names is the one that is read, so it is the
    // one checked.
    const std::string target = dir.write("target.json", "{}");
    ASSERT_EQ(::chmod(target.c_str(), 0666), 0);
    std::filesystem::create_symlink(target, dir.file("link.json"));
    EXPECT_THROW(requireRootOnlyWritable(dir.file("link.json"), "configuration file"), std::runtime_error);
    // A missing file is left to whoever opens it, with its own message.
    EXPECT_NO_THROW(requireRootOnlyWritable(dir.file("missing.json"), "configuration file"));
}

// The loader reads every file of the rules folder, links followed, so each
// entry is held to what the folder is held to; what cannot be followed is left
// to the loader, which names it.
TEST(StartupTest, RefusesRuleFilesThatUsersOtherThanRootCanWrite) {
    QNOVA_REQUIRE_ROOT();
    TempDir dir;
    struct Case {
        const char* name;
        const char* entry;  // "file", "link", "dangling", "fifo" or "folder"
        mode_t mode;        // of the file, the link's target, the FIFO or the folder
        uid_t owner;
        bool refused;
    };
    const Case cases[] = {
        {"root's rule", "file", 0644, 0, false},
        {"root's private rule", "file", 0600, 0, false},
        {"group-writable rule", "file", 0664, 0, true},
        {"world-writable rule", "file", 0646, 0, true},
        {"another user's rule", "file", 0644, 65534, true},
        {"another user's read-only rule", "file", 0444, 65534, true},
        {"link to root's rule", "link", 0644, 0, false},
        {"link to a world-writable file", "link", 0666, 0, true},
        {"link to another user's file", "link", 0644, 65534, true},
        {"dangling link", "dangling", 0, 0, false},
        {"root's FIFO", "fifo", 0600, 0, false},
        {"another user's FIFO", "fifo", 0600, 65534, true},
        {"another user's folder", "folder", 0755, 65534, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path rules = dir.path() / ("rules" + std::to_string(n++));
        ASSERT_TRUE(std::filesystem::create_directory(rules));
        ASSERT_EQ(::chmod(rules.c_str(), 0755), 0);
        // A good rule beside it: the bad entry is found wherever it stands.
        const std::string good = dir.write(rules.filename().string() + "/good.yml", "{}");
        ASSERT_EQ(::chmod(good.c_str(), 0644), 0);

        const std::string entry = (rules / "entry.yml").string();
        const std::string target = (dir.path() / (rules.filename().string() + "-target.yml")).string();
        const std::string entryName = c.entry;
        std::string changed = entry;  // the file whose owner and mode the case sets
        if (entryName == "file") {
            dir.write(rules.filename().string() + "/entry.yml", "{}");
        } else if (entryName == "link") {
            dir.write(std::filesystem::path(target).filename().string(), "{}");
            std::filesystem::create_symlink(target, entry);
            changed = target;
        } else if (entryName == "dangling") {
            std::filesystem::create_symlink(target, entry);
            changed.clear();
        } else if (entryName == "fifo") {
            ASSERT_EQ(::mkfifo(entry.c_str(), c.mode), 0);
        } else {
            ASSERT_TRUE(std::filesystem::create_directory(entry));
        }
        if (!changed.empty()) {
            ASSERT_EQ(::chmod(changed.c_str(), c.mode), 0);
            ASSERT_EQ(::chown(changed.c_str(), c.owner, 0), 0);
        }

        if (c.refused) {
            try {
                requireRootOnlyWritableRules(rules.string());
                ADD_FAILURE() << "not refused";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()), "Refusing rule file writable by users other than root: " + entry);
            }
        } else {
            EXPECT_NO_THROW(requireRootOnlyWritableRules(rules.string()));
        }
    }

    // The folder itself comes first, with its own name.
    const std::filesystem::path open = dir.path() / "open-rules";
    ASSERT_TRUE(std::filesystem::create_directory(open));
    ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
    try {
        requireRootOnlyWritableRules(open.string());
        ADD_FAILURE() << "not refused";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Refusing rules folder writable by users other than root: " + open.string());
    }
    // A missing folder is left to the loader, with its own error.
    EXPECT_NO_THROW(requireRootOnlyWritableRules((dir.path() / "missing").string()));
}

TEST(StartupTest, ParseFailureIsDescribedByIdAndOffsetWithoutTheFileText) {
    TempDir dir;
    const std::string secret = "s3cret-kafka-pw";
    // Broken right after the password, where the parser's own message would
    // quote the text it last read.
    const std::string text = "{\"os\": {\"password\": \"" + secret + "\" \"" + secret + "\"}}";
    const std::string path = dir.write("config.json", text);
    config::ConfigParser parser;
    try {
        parser.getConfig(config::Config::ServiceType::OS, path);
        FAIL() << "the malformed file was accepted";
    } catch (const std::exception& e) {
        const std::string description = describeStartupFailure(e);
        EXPECT_THAT(description, testing::MatchesRegex("Could not parse config file: parse error 101 at byte [0-9]+"));
        EXPECT_EQ(description.find(secret), std::string::npos);
    }

    // Every other failure keeps its own text, which names a path, a key or a
    // section but never a value.
    const std::runtime_error open("Could not open config file: ./config.json");
    EXPECT_EQ(describeStartupFailure(open), "Could not open config file: ./config.json");
    const std::out_of_range missing("Missing configuration section: aggregation");
    EXPECT_EQ(describeStartupFailure(missing), "Missing configuration section: aggregation");
}

// The stop-signal thread waits from the start of start-up, and it walks the
// Kafka producer list and writes through the reporter, both static objects. This
// agent program sends itself SIGTERM from its last static destructor: were
// a failed start-up to end through exit, the signal would come once those
// objects are destroyed, and the stop thread would act on them and end the
// process with the signal's status.
TEST(StartupTest, AStopSignalAfterAFailedStartupFindsTheProcessAlreadyEnded) {
    TempDir dir;
    const std::string missing = dir.file("missing.json");
    const std::string errorPath = dir.file("stderr");
    int status = 0;
    ASSERT_GT(::waitpid(qnova_test::spawnQuiet(QNOVA_AGENT_STOP_AT_EXIT, {"qnova-agent", "-c", missing}, errorPath),
                        &status, 0),
              0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1)
        << (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                              : "signal " + std::to_string(WTERMSIG(status)));
    // Last: start-up may warn before it (a sanitizer's allocator refuses the heap bounds).
    EXPECT_THAT(qnova_test::readFile(errorPath), testing::EndsWith("Could not open config file: " + missing + "\n"));
}

// A repeated report held back within its window (a Kafka broker that
// refuses, say) says what went wrong before start-up failed: it is written
// before the failure, which comes last, and the exit status is 1.
TEST(StartupTest, AFailedStartupWritesEveryReportHeldBackBeforeItsOwnLine) {
    struct Case {
        const char* name;
        std::vector<std::string> reports;  // under one key, in one window
        const char* written;               // standard error, as a regular expression
    };
    const Case cases[] = {
        {"one report", {"broker refused 1"}, "^broker refused 1\nCould not open config file: x\n$"},
        {"a repeat held back", {"broker refused 1", "broker refused 2"},
         "^broker refused 1\nbroker refused 2\nCould not open config file: x\n$"},
        {"repeats folded", {"broker refused 1", "broker refused 2", "broker refused 3"},
         "^broker refused 1\nkafka: 1 similar messages suppressed\nbroker refused 3\n"
         "Could not open config file: x\n$"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                for (const std::string& report : c.reports) {
                    qnova_lib::reporter().report("kafka", report);
                }
                endFailedStartup(std::runtime_error("Could not open config file: x"));
            },
            testing::ExitedWithCode(1), c.written);
    }
}

}  // namespace
