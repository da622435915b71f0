#include "qnova/audit/linux/LinuxBpfManager.h"

#include <sys/mount.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <gtest/gtest.h>

#include "qnova/lib/utils/UniqueFd.h"

#include "tests/qnova/audit/linux/kernel/KernelEvents.h"
#include "tests/qnova/audit/linux/kernel/KernelSandbox.h"
#include "tests/qnova/audit/linux/kernel/RecordWriter.h"
#include "tests/qnova/audit/linux/kernel/RejectedProgram.skel.h"

namespace qnova_audit {

// The refused test program goes through the agent's own load step.
template <>
struct BpfObjectTraits<RejectedProgram_bpf> {
    static RejectedProgram_bpf* open() { return RejectedProgram_bpf__open(); }
    static bpf_object* object(RejectedProgram_bpf* skeleton) noexcept { return skeleton->obj; }
    static int load(RejectedProgram_bpf* skeleton) { return RejectedProgram_bpf__load(skeleton); }
    static void destroy(RejectedProgram_bpf* skeleton) noexcept { RejectedProgram_bpf__destroy(skeleton); }
};

}  // namespace qnova_audit

namespace {

using qnova_audit::LinuxBpfManager;
using namespace qnova_test;

class LinuxBpfManagerTest : public KernelTest {};

std::string loadError() {
    try {
        LinuxBpfManager manager;
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Mount points of every file system of `type` in this namespace.
std::vector<std::string> mountsOfType(const std::string& type) {
    std::ifstream mounts("/proc/self/mounts");
    std::vector<std::string> found;
    std::string line;
    while (std::getline(mounts, line)) {
        std::istringstream fields(line);
        std::string device, point, fsType;
        if (fields >> device >> point >> fsType && fsType == type) {
            found.push_back(point);
        }
    }
    return found;
}

void unmountAll(const std::string& type) {
    for (const std::string& point : mountsOfType(type)) {
        ASSERT_EQ(0, ::umount2(point.c_str(), MNT_DETACH)) << point;
    }
}

TEST_F(LinuxBpfManagerTest, SecondManagerInOneProcessIsRefused) {
    auto first = std::make_unique<LinuxBpfManager>();
    EXPECT_EQ("a LinuxBpfManager already exists in this process", loadError());
    first.reset();
    EXPECT_EQ("", loadError());
}

TEST_F(LinuxBpfManagerTest, AnotherProcessIsRefusedWhileOneReadsThePinnedRing) {
    int ready[2], report[2];
    ASSERT_EQ(0, ::pipe(ready));
    ASSERT_EQ(0, ::pipe(report));
    // Forked before this process builds its manager, so the child's own
    // one-per-process claim is free and only the pin-directory lock can refuse it.
    const pid_t child = ::fork();
    ASSERT_NE(-1, child);
    if (child == 0) {
        char go = 0;
        if (::read(ready[0], &go, 1) != 1) _exit(2);
        const std::string error = loadError();
        (void)!::write(report[1], error.data(), error.size());
        _exit(0);
    }
    ::close(ready[0]);
    ::close(report[1]);
    {
        LinuxBpfManager manager;
        ASSERT_EQ(1, ::write(ready[1], "g", 1));
        std::string error;
        char buffer[256];
        for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) {
            error.append(buffer, static_cast<std::size_t>(n));
        }
        int status = 0;
        ASSERT_EQ(child, ::waitpid(child, &status, 0));
        EXPECT_EQ("another agent already reads the ring buffer pinned in /sys/fs/bpf", error);
    }
    ::close(ready[1]);
    ::close(report[0]);
}

TEST_F(LinuxBpfManagerTest, MapsPinnedInAnotherLayoutAreReplacedNotFatal) {
    struct Case {
        const char* name;
        bpf_map_type type;
        std::uint32_t keySize, valueSize, entries;
    };
    const Case cases[] = {
        {"buffer", BPF_MAP_TYPE_RINGBUF, 0, 0, 4 * 1024 * 1024},
        {"lost_records", BPF_MAP_TYPE_ARRAY, 4, 4, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ("", enterKernelSandbox());
        {
            const qnova_lib::UniqueFd map(bpf_map_create(c.type, c.name, c.keySize, c.valueSize, c.entries, nullptr));
            ASSERT_TRUE(map);
            const std::string path = std::string(LinuxBpfManager::PIN_DIRECTORY) + "/" + c.name;
            ASSERT_EQ(0, bpf_obj_pin(map.get(), path.c_str()));
        }
        testing::internal::CaptureStderr();
        const std::string error = loadError();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ("", error);
        EXPECT_NE(std::string::npos, err.find(std::string("replaced the pinned map /sys/fs/bpf/") + c.name)) << err;
        // The next start finds the map it made itself.
        testing::internal::CaptureStderr();
        EXPECT_EQ("", loadError());
        EXPECT_EQ("", testing::internal::GetCapturedStderr());
    }
}

TEST_F(LinuxBpfManagerTest, LoadNeedsTheBpfFileSystemAndCgroupsButNotTracefs) {
    struct Case {
        const char* name;
        std::function<void()> remove;
        std::function<void()> restore;
        std::string expected;
    };
    // libbpf would read tracepoints through debugfs when it is mounted; both go.
    const std::vector<std::string> debugfs = mountsOfType("debugfs");
    const std::vector<std::string> cgroup2 = mountsOfType("cgroup2");
    auto remount = [](const char* type, const std::vector<std::string>& points) {
        for (const std::string& point : points) {
            ASSERT_EQ(0, ::mount(type, point.c_str(), type, 0, nullptr)) << point;
        }
    };
    const Case cases[] = {
        {"BPF file system", [] { unmountAll("bpf"); }, [] { ASSERT_EQ("", enterKernelSandbox()); },
         "the BPF file system is not mounted at the pin directory /sys/fs/bpf"},
        {"tracefs",
         [] {
             unmountAll("debugfs");
             unmountAll("tracefs");
         },
         [&] {
             ASSERT_EQ(0, ::mount("tracefs", "/sys/kernel/tracing", "tracefs", 0, nullptr));
             remount("debugfs", debugfs);
         },
         ""},  // the probes attach without it
        {"cgroup2", [] { unmountAll("cgroup2"); }, [&] { remount("cgroup2", cgroup2); },
         "failed to get cgroup mount point"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.remove();
        EXPECT_EQ(c.expected, loadError());
        c.restore();
    }
}

TEST_F(LinuxBpfManagerTest, AProgramTheKernelRefusesIsNamedWithTheKernelReleaseAndTheVerifiersReason) {
    utsname os{};
    ASSERT_EQ(0, ::uname(&os));
    testing::internal::CaptureStderr();
    std::string error;
    try {
        qnova_audit::createBpfObject<RejectedProgram_bpf>();
    } catch (const std::runtime_error& e) {
        error = e.what();
    }
    const std::string reported = testing::internal::GetCapturedStderr();

    EXPECT_EQ(0u, error.rfind("failed to open and load the BPF program.: Permission denied\n", 0)) << error;
    for (const std::string& line : {std::string("program: qnova_unbounded_index"),
                                    std::string("object: RejectedProgram"),
                                    std::string("kernel release: ") + os.release}) {
        EXPECT_NE(std::string::npos, error.find("\n" + line + "\n")) << line << " in:\n" << error;
    }
    // The verifier's reason, from the end of its log.
    EXPECT_NE(std::string::npos, error.find("unbounded memory access")) << error;
    // The log is quoted by its last lines only; the rest is the five lines above.
    EXPECT_LE(std::count(error.begin(), error.end(), '\n'), 5 + 12) << error;
    // The agent ends on this error: none of it may wait in the reporter.
    EXPECT_EQ("", reported);
}

TEST_F(LinuxBpfManagerTest, RecordsLostWhileTheProbesAttachAreCountedAndAnEarlierAgentsAreNot) {
    // An earlier agent made the pinned ring and count, lost records, and
    // left the ring full.
    RecordWriter writer;
    writer.setLostPerCpu(1000);
    writer.fill();
    const std::uint64_t atStart = writer.lostTotal();
    // Processes start all along, so records are lost while the probes attach.
    // A shell of their own starts them: their exits then signal the shell, not
    // this process. A signal pending here, as a child's exit is while a spawn
    // blocks every signal, makes the verifier give up on the load (EAGAIN).
    const pid_t starter = spawn({"/bin/sh", "-c", "while :; do /bin/true; done"});
    std::string error;
    std::unique_ptr<LinuxBpfManager> manager;
    try {
        manager = std::make_unique<LinuxBpfManager>();
    } catch (const std::exception& e) {
        error = e.what();
    }
    ASSERT_EQ(0, ::kill(starter, SIGKILL));
    waitExit(starter);
    ASSERT_EQ("", error);

    // Read between two equal reads of the kernel's count, the manager's
    // count is exact; processes of the whole host go on losing records.
    std::uint64_t total = 0;
    std::uint64_t lost = 0;
    bool settled = false;
    for (int round = 0; round < 1000 && !settled; ++round) {
        total = writer.lostTotal();
        lost = manager->lostRecords();
        settled = writer.lostTotal() == total;
    }
    ASSERT_TRUE(settled) << "the count of lost records never held still";
    EXPECT_GT(total - atStart, 0u);
    EXPECT_EQ(total - atStart, lost);
}

int g_exitPipe = -1;

TEST_F(LinuxBpfManagerTest, SignalEndsTheProcessAtOnceWithItsNumber) {
    for (const int signum : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signum);
        int channel[2];
        ASSERT_EQ(0, ::pipe(channel));
        const pid_t child = ::fork();
        ASSERT_NE(-1, child);
        if (child == 0) {
            ::close(channel[0]);
            g_exitPipe = channel[1];
            // Exit handlers must not run: exit() would run them, and static
            // destructors, under the service threads.
            std::atexit([] { (void)!::write(g_exitPipe, "X", 1); });
            try {
                LinuxBpfManager manager;
                (void)!::write(channel[1], "R", 1);
                for (;;) ::pause();
            } catch (...) {
                _exit(100);
            }
        }
        ::close(channel[1]);
        char state = 0;
        ASSERT_EQ(1, ::read(channel[0], &state, 1));
        ASSERT_EQ('R', state);
        ASSERT_EQ(0, ::kill(child, signum));
        int status = 0;
        ASSERT_EQ(child, ::waitpid(child, &status, 0));
        ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
        EXPECT_EQ(signum, WEXITSTATUS(status));
        EXPECT_EQ(0, ::read(channel[0], &state, 1)) << "an exit handler ran";
        ::close(channel[0]);
    }
}

}  // namespace
