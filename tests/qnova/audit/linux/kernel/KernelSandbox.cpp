/*
 * Sets up the isolation that kernel tests need. Once per process, it moves the process into a
 * private mount namespace and makes sure tracefs is mounted. For every test, it then mounts a
 * fresh BPF file system at the pin directory. KernelTest::SetUp requires root and asserts that the
 * sandbox came up.
 */
#include "tests/qnova/audit/linux/kernel/KernelSandbox.h"

#include <linux/magic.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/vfs.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "tests/support/TestEnvironment.h"

namespace qnova_test {

namespace {

constexpr const char* PIN_DIRECTORY = "/sys/fs/bpf";
constexpr const char* TRACEFS = "/sys/kernel/tracing";

bool hasFileSystem(const char* path, long magic) {
    struct statfs info {};
    return statfs(path, &info) == 0 && static_cast<long>(info.f_type) == magic;
}

// Reads the "Threads:" line of /proc/self/status; substr(8) drops the label, stoi skips the
// padding, and -1 means the line was missing.
int threadCount() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) {
            return std::stoi(line.substr(8));
        }
    }
    return -1;
}

std::string failure(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

}  // namespace

std::string enterKernelSandbox() {
    // Set only after every namespace step has succeeded, so a failed attempt is retried on the
    // next call.
    static bool entered = false;
    if (!entered) {
        if (threadCount() != 1) {
            return "the process must be single-threaded to enter a mount namespace";
        }
        if (::unshare(CLONE_NEWNS) != 0) {
            return failure("unshare(CLONE_NEWNS)");
        }
        // Nothing mounted or unmounted here may propagate back to the host.
        if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return failure("making mounts private");
        }
        if (!hasFileSystem(TRACEFS, TRACEFS_MAGIC) &&
            ::mount("tracefs", TRACEFS, "tracefs", 0, nullptr) != 0) {
            return failure("mounting tracefs");
        }
        entered = true;
    }
    // A fresh file system per test: no pin of an earlier test survives.
    while (hasFileSystem(PIN_DIRECTORY, BPF_FS_MAGIC) && ::umount2(PIN_DIRECTORY, MNT_DETACH) == 0) {
    }
    if (::mount("bpf", PIN_DIRECTORY, "bpf", 0, "mode=0700") != 0) {
        return failure("mounting a BPF file system");
    }
    return "";
}

void KernelTest::SetUp() {
    QNOVA_REQUIRE_ROOT();
    const std::string error = enterKernelSandbox();
    ASSERT_EQ("", error);
}

}  // namespace qnova_test
