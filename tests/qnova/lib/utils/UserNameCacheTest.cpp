#include "qnova/lib/utils/UserNameCache.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qnova/lib/utils/UniqueFd.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestEnvironment.h"

namespace {

using qnova_lib::UniqueFd;
using qnova_lib::UserNameCache;

constexpr const char* PASSWD = "/etc/passwd";
// An id the host has no account for.
constexpr std::uint32_t ADDED_UID = 3999999990u;

std::string failure(const std::string& what) { return what + ": " + std::strerror(errno) + "\n"; }

// Runs `body` in a forked child inside a private mount namespace, so a file
// bind-mounted over /etc/passwd is seen by the child alone; returns what the
// body returned, or why the child failed. The body must not throw.
std::string inPrivateMountNamespace(const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return failure("pipe");
    }
    UniqueFd readEnd(fds[0]);
    UniqueFd writeEnd(fds[1]);
    const pid_t child = ::fork();
    if (child < 0) {
        return failure("fork");
    }
    if (child == 0) {
        readEnd.reset();
        std::string result;
        if (::unshare(CLONE_NEWNS) != 0) {
            result = failure("unshare(CLONE_NEWNS)");
        } else if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            result = failure("making mounts private");  // nothing may reach the host
        } else {
            result = body();
        }
        (void)!::write(writeEnd.get(), result.data(), result.size());
        ::_exit(0);
    }
    writeEnd.reset();
    std::string output;
    char chunk[4096];
    for (ssize_t n; (n = ::read(readEnd.get(), chunk, sizeof chunk)) != 0;) {
        if (n < 0 && errno != EINTR) {
            break;
        }
        output.append(chunk, n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        output += "child ended abnormally, wait status " + std::to_string(status) + "\n";
    }
    return output;
}

// The host's password file with uid 0 renamed and an account for ADDED_UID.
std::string changedPasswd(const std::string& rootName, const std::string& addedName) {
    std::istringstream host(qnova_test::readFile(PASSWD));
    std::string changed;
    for (std::string line; std::getline(host, line);) {
        if (line.rfind("root:", 0) == 0) {
            line = rootName + line.substr(4);
        }
        changed += line + "\n";
    }
    const std::string uid = std::to_string(ADDED_UID);
    return changed + addedName + ":x:" + uid + ":" + uid + "::/nonexistent:/usr/sbin/nologin\n";
}

bool bindOverPasswd(const std::string& file) {
    return ::mount(file.c_str(), PASSWD, nullptr, MS_BIND, nullptr) == 0;
}

// Replaces the content of `file` in place: same inode, new size and time.
bool rewrite(const std::string& file, const std::string& content) {
    const UniqueFd fd(::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    return fd && ::write(fd.get(), content.data(), content.size()) == static_cast<ssize_t>(content.size());
}

TEST(UserNameCacheTest, NamesFollowEveryChangeOfThePasswordFile) {
    QNOVA_REQUIRE_ROOT();
    struct Step {
        const char* what;
        std::function<bool()> change;  // runs in the child before the lookups
        const char* rootName;
        const char* addedName;
    };
    const qnova_test::TempDir dir;
    const std::string copy = dir.write("passwd", changedPasswd("qnova-root", "qnova-added"));
    const std::string rewritten = changedPasswd("qnova-root", "qnova-added-again");
    const std::string other = dir.write("passwd-other", changedPasswd("root", "qnova-other"));
    const std::vector<Step> steps = {
        {"the host's file", [] { return true; }, "root", "unknown"},
        // The names above are cached now, the unknown id included.
        {"a changed copy bind-mounted over it", [&] { return bindOverPasswd(copy); }, "qnova-root", "qnova-added"},
        {"the mounted copy rewritten in place",
         [&] { return rewrite(copy, rewritten); }, "qnova-root",
         "qnova-added-again"},
        // A mount on top of a mount: another file, whatever its times say.
        {"another copy mounted over the first", [&] { return bindOverPasswd(other); }, "root", "qnova-other"},
        {"the upper mount gone", [] { return ::umount2(PASSWD, 0) == 0; }, "qnova-root", "qnova-added-again"},
        {"the bind mount gone", [] { return ::umount2(PASSWD, 0) == 0; }, "root", "unknown"},
    };

    const std::string output = inPrivateMountNamespace([&] {
        UserNameCache cache;
        std::string lines;
        for (const Step& step : steps) {
            if (!step.change()) {
                return lines + failure(step.what);
            }
            // Twice each: the first answer may be a fresh lookup, the second
            // comes from the cache.
            for (int round = 0; round < 2; ++round) {
                lines += cache.name(0) + " " + cache.name(ADDED_UID) + "\n";
            }
        }
        return lines;
    });

    std::istringstream lines(output);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        for (int round = 0; round < 2; ++round) {
            std::string line;
            ASSERT_TRUE(std::getline(lines, line)) << output;
            EXPECT_EQ(std::string(step.rootName) + " " + step.addedName, line) << output;
        }
    }
    std::string rest;
    EXPECT_FALSE(std::getline(lines, rest)) << output;
}

// A name is asked for again once its lifetime is over, even while the file
// looks as it did: names from outside the file change without it.
TEST(UserNameCacheTest, NamesAreLookedUpAgainAfterTheirLifetime) {
    QNOVA_REQUIRE_ROOT();
    const qnova_test::TempDir dir;
    const std::string copy = dir.write("passwd", changedPasswd("root", "qnova-name-a"));
    const std::string renamed = changedPasswd("root", "qnova-name-b");  // the same size
    const std::string output = inPrivateMountNamespace([&]() -> std::string {
        if (!bindOverPasswd(copy)) {
            return failure("bind mount");
        }
        UserNameCache::Clock::time_point now{};
        UserNameCache cache([&] { return now; });
        std::string lines = cache.name(ADDED_UID) + "\n";
        // Renamed in place with its size and modification time kept: the
        // file looks as it did, as it does when a name comes from elsewhere.
        struct stat before {};
        if (::stat(copy.c_str(), &before) != 0 || !rewrite(copy, renamed)) {
            return lines + failure("renaming in place");
        }
        const timespec times[2] = {before.st_atim, before.st_mtim};
        if (::utimensat(AT_FDCWD, copy.c_str(), times, 0) != 0) {
            return lines + failure("restoring the modification time");
        }
        for (const int second : {59, 60}) {
            now = UserNameCache::Clock::time_point{} + std::chrono::seconds(second);
            lines += cache.name(ADDED_UID) + "\n";
        }
        return lines;
    });
    EXPECT_EQ("qnova-name-a\nqnova-name-a\nqnova-name-b\n", output);
}

// A lookup that fails (here: an entry longer than the largest buffer the
// cache offers) says "unknown" and is tried again once a pause has passed
// since it failed, although the file looks as it did: a name service that
// hangs costs one lookup per pause, not one per record, and a failure does
// not stand for good.
TEST(UserNameCacheTest, AFailedLookupIsTriedAgainAtMostOncePerPause) {
    QNOVA_REQUIRE_ROOT();
    const std::string host = qnova_test::readFile(PASSWD);
    const std::string uid = std::to_string(ADDED_UID);
    const std::string longComment(std::size_t{3} << 19, 'c');  // past the 1 MB the cache offers
    const std::string entry = "qnova-long:x:" + uid + ":" + uid + ":";
    const std::string end = ":/nonexistent:/usr/sbin/nologin\n";
    const std::string failing = host + entry + longComment + end;
    // The same size: the short entry, then a comment line the lookup never reaches.
    const std::string working = host + entry + end + "#" + std::string(longComment.size() - 2, '#') + "\n";
    constexpr auto PAUSE = UserNameCache::FAILED_LOOKUP_PAUSE;
    constexpr auto MS = std::chrono::milliseconds(1);
    struct Step {
        UserNameCache::Clock::duration at;
        bool fails;  // whether a lookup at this step would fail
        const char* name;
    };
    const Step steps[] = {
        {{}, true, "unknown"},
        {MS, false, "unknown"},  // the entry fits now, but the pause is not over
        {PAUSE - MS, false, "unknown"},
        {PAUSE, true, "unknown"},  // looked up again, failing again: a new pause
        {PAUSE + MS, false, "unknown"},
        {2 * PAUSE - MS, false, "unknown"},
        {2 * PAUSE, false, "qnova-long"},
        {2 * PAUSE + MS, true, "qnova-long"},  // a name found is kept
    };
    const qnova_test::TempDir dir;
    const std::string copy = dir.write("passwd", failing);
    const std::string output = inPrivateMountNamespace([&]() -> std::string {
        if (!bindOverPasswd(copy)) {
            return failure("bind mount");
        }
        struct stat before {};
        if (::stat(copy.c_str(), &before) != 0) {
            return failure("stat");
        }
        // Each content in place with the first one's size and modification
        // time: the file looks as it did, as it does when a directory
        // service fails or recovers.
        const timespec times[2] = {before.st_atim, before.st_mtim};
        UserNameCache::Clock::time_point now{};
        UserNameCache cache([&] { return now; });
        std::string lines;
        for (const Step& step : steps) {
            if (!rewrite(copy, step.fails ? failing : working) ||
                ::utimensat(AT_FDCWD, copy.c_str(), times, 0) != 0) {
                return lines + failure("rewriting in place");
            }
            now = UserNameCache::Clock::time_point{} + step.at;
            lines += cache.name(ADDED_UID) + "\n";
        }
        return lines;
    });
    std::istringstream lines(output);
    for (const Step& step : steps) {
        SCOPED_TRACE("at " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(step.at).count()) +
                     " ms");
        std::string line;
        ASSERT_TRUE(std::getline(lines, line)) << output;
        EXPECT_EQ(step.name, line) << output;
    }
}

}  // namespace
