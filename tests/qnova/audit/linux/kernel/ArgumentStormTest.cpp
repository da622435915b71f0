#include <fcntl.h>
#include <grp.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qnova/audit/linux/LinuxBpfEventListener.h"
#include "qnova/audit/linux/LinuxBpfManager.h"
#include "qnova/audit/linux/bpf/BpfTracing.h"
#include "qnova/lib/utils/CutMark.h"
#include "qnova/lib/utils/LinuxSysUtils.h"
#include "tests/qnova/audit/linux/ProcessRecordBytes.h"
#include "tests/qnova/audit/linux/kernel/KernelEvents.h"
#include "tests/qnova/audit/linux/kernel/KernelSandbox.h"
#include "tests/qnova/audit/linux/kernel/RecordWriter.h"

extern char** environ;

namespace {

using qnova_audit::LinuxBpfEventListener;
using qnova_audit::LinuxBpfManager;
using namespace qnova_test;

// The storm's user: an unprivileged id, whether or not the host names it.
constexpr uid_t STORM_UID = 65534;
constexpr int WORKERS = 4;
constexpr int STORM_PER_WORKER = 40;
// Every this many storm processes a worker also starts a short marked one.
constexpr int MARK_EVERY = 11;

// A cgroup of the test's own: the storm runs inside it, and whatever of it is
// left when the test ends is killed with it.
class StormCgroup {
public:
    StormCgroup() {
        const std::optional<std::string> mount = qnova_audit::LinuxSysUtils{}.getSysCgroupMountPoint();
        if (!mount) {
            throw std::runtime_error("no cgroup v2 mount");
        }
        m_path = *mount + "/qnova-storm-" + std::to_string(::getpid());
        if (::mkdir(m_path.c_str(), 0755) != 0) {
            throw std::runtime_error("mkdir " + m_path + ": " + std::strerror(errno));
        }
    }
    ~StormCgroup() {
        std::ofstream(m_path + "/cgroup.kill") << "1";
        // The killed processes leave the cgroup as their parents reap them.
        for (int i = 0; i < 100 && ::rmdir(m_path.c_str()) != 0 && errno == EBUSY; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    StormCgroup(const StormCgroup&) = delete;
    StormCgroup& operator=(const StormCgroup&) = delete;

    std::string procs() const { return m_path + "/cgroup.procs"; }

private:
    std::string m_path;
};

enum class Kind : std::uint32_t { STORM, MARKED };

// What a worker reports of each process it started.
struct Started {
    Kind kind;
    pid_t pid;
};

// Starts the storm from WORKERS processes that join `cgroup` and become
// STORM_UID, each running its storm processes one after the other with a
// marked one after every MARK_EVERY. Returns every process started.
std::vector<Started> runStorm(const StormCgroup& cgroup, std::vector<std::string>& stormArgs,
                              std::vector<std::string>& markedArgs) {
    std::vector<char*> stormArgv;
    for (std::string& arg : stormArgs) stormArgv.push_back(arg.data());
    stormArgv.push_back(nullptr);
    std::vector<char*> markedArgv;
    for (std::string& arg : markedArgs) markedArgv.push_back(arg.data());
    markedArgv.push_back(nullptr);
    const std::string procs = cgroup.procs();

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    std::vector<pid_t> workers;
    for (int w = 0; w < WORKERS; ++w) {
        const pid_t worker = ::fork();
        if (worker == 0) {
            ::close(pipeFds[0]);
            const int procsFd = ::open(procs.c_str(), O_WRONLY | O_CLOEXEC);
            if (procsFd < 0 || ::write(procsFd, "0", 1) != 1 || ::setgroups(0, nullptr) != 0 ||
                ::setgid(STORM_UID) != 0 || ::setuid(STORM_UID) != 0) {
                ::_exit(2);
            }
            auto start = [&](Kind kind, char** argv) {
                pid_t child = -1;
                if (::posix_spawn(&child, argv[0], nullptr, nullptr, argv, environ) != 0) ::_exit(3);
                const Started started{kind, child};
                if (::write(pipeFds[1], &started, sizeof started) != sizeof started) ::_exit(4);
                int status = 0;
                while (::waitpid(child, &status, 0) < 0) {
                }
            };
            for (int i = 0; i < STORM_PER_WORKER; ++i) {
                start(Kind::STORM, stormArgv.data());
                if (i % MARK_EVERY == MARK_EVERY - 1) start(Kind::MARKED, markedArgv.data());
            }
            ::_exit(0);
        }
        workers.push_back(worker);
    }
    ::close(pipeFds[1]);
    std::vector<Started> started;
    Started one{};
    while (::read(pipeFds[0], &one, sizeof one) == sizeof one) {
        started.push_back(one);
    }
    ::close(pipeFds[0]);
    for (const pid_t worker : workers) {
        EXPECT_EQ(0, waitExit(worker)) << "storm worker " << worker;
    }
    return started;
}

// How the probe kept `recorded` of the argument `raw`: whole, or cut (a head
// of it, maybe empty, and the cut mark). Returns false for anything else.
bool keptOf(const std::string& raw, const std::string& recorded, bool& cut) {
    const std::string_view mark = qnova_lib::CUT_MARK;
    cut = recorded.ends_with(mark) && recorded != raw;
    if (!cut) return recorded == raw;
    const std::string head = recorded.substr(0, recorded.size() - mark.size());
    return head.size() < raw.size() && raw.compare(0, head.size(), head) == 0;
}

// An event whose arguments were cut for room: an argument cut short of its
// slot, which only the filling ring does.
bool shedForRoom(const ProcessCreationDto::ProcessCreation& p) {
    const std::string_view mark = qnova_lib::CUT_MARK;
    for (const std::string& arg : p.args) {
        if (arg.ends_with(mark) && arg.size() - mark.size() < ARG_LEN_MAX - 1) {
            return true;
        }
    }
    return false;
}

class ArgumentStormTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        auto manager = std::make_unique<LinuxBpfManager>();
        m_manager = manager.get();
        m_listener = std::make_unique<LinuxBpfEventListener>(std::move(manager), 100);
        m_writer = std::make_unique<RecordWriter>();
    }

    LinuxBpfManager* m_manager = nullptr;
    std::unique_ptr<LinuxBpfEventListener> m_listener;
    std::unique_ptr<RecordWriter> m_writer;
};

// One user's storm of long command lines while the reader stalls, from an
// empty ring and from rings already filled that far by others: its records
// shrink as the ring fills, so every process is still recorded, the short
// marked ones among them, and the agent's totals match what was cut and lost.
TEST_F(ArgumentStormTest, AStormShedsArgumentBytesBeforeProcessesAndSaysSo) {
    struct Row {
        const char* name;
        double filledBefore;     // of the ring, by records nobody reads yet
        std::size_t argBytesMax;  // a storm event's argument bytes at most, marks aside
    };
    const std::size_t whole = static_cast<std::size_t>(ARGC_MAX) * (ARG_LEN_MAX - 1);
    const Row rows[] = {
        {"empty ring", 0.0, whole},
        {"ring three quarters full", 0.76, 256},
        {"ring seven eighths full", 0.88, 0},
    };
    // 64 arguments of a full slot each: 256 KB of record, 64 of which fill the ring.
    std::vector<std::string> stormArgs = {"/bin/true"};
    for (int i = 1; i < ARGC_MAX; ++i) stormArgs.push_back(std::string(ARG_LEN_MAX - 1, static_cast<char>('A' + i % 26)));
    std::vector<std::string> markedArgs = {"/bin/true", "qnova-storm-mark-" + std::to_string(::getpid())};
    // A record that stands for what others left unread: 64 KB.
    const std::string filler = processRecordBytes(
        {.pid = 0xfeed0003, .args = std::vector<std::string>(16, std::string(ARG_LEN_MAX - 1, 'f'))});
    const std::size_t ringBytes = std::size_t{16} << 20;

    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        for (int i = 0; i < 50 && !m_listener->getLogs().empty(); ++i) {
        }
        const std::uint64_t lostBefore = m_manager->lostRecords();
        const std::uint64_t shedBefore = m_manager->shedRecords();
        // Each record takes its bytes and an 8-byte header, 8-byte aligned.
        const std::size_t taken = (filler.size() + 8 + 7) / 8 * 8;
        const auto fillers = static_cast<std::uint32_t>(row.filledBefore * static_cast<double>(ringBytes) / taken);
        if (fillers > 0) m_writer->write(filler, fillers);

        std::vector<Started> started;
        {
            const StormCgroup cgroup;
            started = runStorm(cgroup, stormArgs, markedArgs);
        }
        ASSERT_EQ(static_cast<std::size_t>(WORKERS * (STORM_PER_WORKER + STORM_PER_WORKER / MARK_EVERY)),
                  started.size());
        std::map<pid_t, Kind> kinds;
        for (const Started& s : started) kinds[s.pid] = s.kind;

        // The reader catches up: every process of the storm is recorded or lost.
        std::map<pid_t, ProcessCreationDto::ProcessCreation> execs;
        std::size_t shedEvents = 0;
        auto take = [&](const Events& events, std::size_t from) {
            for (std::size_t i = from; i < events.size(); ++i) {
                const auto* p = processOf(events[i]);
                if (p == nullptr || p->argsCount == 0) continue;
                if (shedForRoom(*p)) ++shedEvents;
                const auto pid = static_cast<pid_t>(p->pid);
                if (kinds.count(pid) != 0 && p->userName != "root") execs[pid] = *p;
            }
        };
        std::size_t seen = 0;
        Events events = pollUntil(*m_listener, [&](const Events& e) {
            take(e, seen);
            seen = e.size();
            return execs.size() + (m_manager->lostRecords() - lostBefore) >= kinds.size();
        });
        // Whatever was still on its way is in the ring by now.
        for (int i = 0; i < 5; ++i) {
            const Events more = m_listener->getLogs();
            events.insert(events.end(), more.begin(), more.end());
        }
        take(events, seen);

        std::size_t stormRecorded = 0, stormCut = 0, marked = 0;
        for (const auto& [pid, kind] : kinds) {
            const auto exec = execs.find(pid);
            if (exec == execs.end()) {
                EXPECT_EQ(Kind::STORM, kind) << "marked process " << pid << " not recorded";
                continue;
            }
            const auto& p = exec->second;
            const std::vector<std::string>& raw = kind == Kind::STORM ? stormArgs : markedArgs;
            EXPECT_EQ(static_cast<std::int32_t>(p.args.size()), p.argsCount);
            ASSERT_EQ(raw.size(), p.args.size()) << "process " << pid;
            std::size_t bytes = 0;
            bool anyCut = false;
            for (std::size_t i = 0; i < raw.size(); ++i) {
                bool cut = false;
                EXPECT_TRUE(keptOf(raw[i], p.args[i], cut)) << "process " << pid << " argument " << i;
                bytes += p.args[i].size() - (cut ? qnova_lib::CUT_MARK.size() : 0);
                anyCut = anyCut || cut;
            }
            if (kind == Kind::MARKED) {
                ++marked;
                continue;
            }
            ++stormRecorded;
            stormCut += anyCut ? 1 : 0;
            EXPECT_LE(bytes, row.argBytesMax) << "process " << pid;
        }
        EXPECT_EQ(static_cast<std::size_t>(WORKERS * (STORM_PER_WORKER / MARK_EVERY)), marked);
        const std::uint64_t lost = m_manager->lostRecords() - lostBefore;
        EXPECT_EQ(static_cast<std::uint64_t>(WORKERS * STORM_PER_WORKER - stormRecorded), lost);
        // The storm itself filled the ring past the point where cutting starts.
        EXPECT_GT(stormCut, 0u);
        EXPECT_EQ(shedEvents, m_manager->shedRecords() - shedBefore);
    }
}

}  // namespace
