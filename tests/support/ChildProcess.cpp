/*
 * Starts child programs with posix_spawn, their standard output going to /dev/null and their
 * standard error to /dev/null or to a file the caller names. The two shorter overloads fill in the
 * path or the error file and end in the three-argument one.
 */
#include "tests/support/ChildProcess.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <stdexcept>

namespace qnova_test {

pid_t spawnQuiet(const std::vector<std::string>& argv) {
    return spawnQuiet(argv.at(0), argv);
}

pid_t spawnQuiet(const std::string& path, const std::vector<std::string>& argv) {
    // A load of thousands of children must not flood the test log.
    return spawnQuiet(path, argv, "/dev/null");
}

pid_t spawnQuiet(const std::string& path, const std::vector<std::string>& argv, const std::string& errorPath) {
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        // posix_spawn takes non-const char pointers; they point into argv, which outlives the
        // call.
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    // The argument array must end with a null pointer.
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // O_TRUNC empties a file left by an earlier run before the child writes to it.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    // posix_spawn returns an error number instead of setting errno; the child gets this process's
    // environment.
    const int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, args.data(), environ);
    // The file actions are released before any throw, so a failed spawn leaks nothing.
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        throw std::runtime_error("posix_spawn failed for " + path);
    }
    return pid;
}

}  // namespace qnova_test
