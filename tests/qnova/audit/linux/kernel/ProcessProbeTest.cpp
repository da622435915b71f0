#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qnova/audit/linux/bpf/BpfTracing.h"
#include "tests/qnova/audit/linux/kernel/KernelEvents.h"
#include "tests/qnova/audit/linux/kernel/KernelSandbox.h"
#include "qnova/lib/utils/CutMark.h"
#include "qnova/lib/utils/UniqueFd.h"
#include "tests/support/StderrCapture.h"
#include "tests/support/TempDir.h"

namespace {

using namespace qnova_test;

class ProcessProbeTest : public RecordingKernelTest {};

// Events of `pid`'s creation: its fork record and its exec records.
std::vector<ProcessCreationDto::ProcessCreation> creationsOf(const Events& events, std::uint32_t pid) {
    std::vector<ProcessCreationDto::ProcessCreation> found;
    for (const dto::EventDto& event : events) {
        if (const auto* p = processOf(event); p != nullptr && p->pid == pid) {
            found.push_back(*p);
        }
    }
    return found;
}

TEST_F(ProcessProbeTest, ForkAndExecAreReportedWithTheStartedProgramAndItsArguments) {
    const pid_t child = spawn({"/bin/echo", "first", "second"});
    ASSERT_EQ(0, waitExit(child));
    const auto pid = static_cast<std::uint32_t>(child);
    const Events events = m_recorder->waitFor([&](const Events& e) { return creationsOf(e, pid).size() >= 2; });

    const auto creations = creationsOf(events, pid);
    ASSERT_EQ(2u, creations.size());
    const auto& fork = creations[0];
    EXPECT_EQ(static_cast<std::uint32_t>(getpid()), fork.parentPid);
    EXPECT_EQ(0, fork.argsCount);
    EXPECT_TRUE(fork.args.empty());
    EXPECT_EQ(fork.parentExecutable, fork.executable);  // a new child keeps its parent's command name

    const auto& exec = creations[1];
    EXPECT_EQ(static_cast<std::uint32_t>(getpid()), exec.parentPid);
    EXPECT_EQ(std::filesystem::canonical("/bin/echo"), exec.executable);
    EXPECT_EQ(executablePath(), exec.parentExecutable);
    EXPECT_EQ((std::vector<std::string>{"/bin/echo", "first", "second"}), exec.args);
    EXPECT_EQ(3, exec.argsCount);
    EXPECT_EQ("root", exec.userName);
}

// Runs `exec` in a forked child, which ends there if the exec fails. The
// test's process has threads (the recorder's), so the child makes system
// calls only: everything it needs is prepared before the fork.
pid_t forkExec(const std::function<void()>& exec) {
    const pid_t child = ::fork();
    if (child == 0) {
        exec();
        ::_exit(127);
    }
    if (child < 0) {
        throw std::runtime_error("fork failed");
    }
    return child;
}

// execveat(2) has no glibc wrapper on every system this builds on.
int execAt(int dirFd, const char* path, char* const argv[], int flags) {
    return static_cast<int>(::syscall(SYS_execveat, dirFd, path, argv, environ, flags));
}

struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
};

// A file of `path`'s bytes, executable, at `copy`.
void copyProgram(const std::string& path, const std::string& copy) {
    std::filesystem::copy_file(path, copy);
    std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
}

// The executable is the file that runs, whatever text the caller handed to
// exec: its absolute path through every mount, as /proc/PID/exe shows it.
TEST_F(ProcessProbeTest, ExecutableIsThePathOfTheFileThatRuns) {
    qnova_test::TempDir dir;
    const std::string top = std::filesystem::canonical(dir.path());
    const std::string trueProgram = std::filesystem::canonical("/usr/bin/true");
    const std::string bash = std::filesystem::canonical("/bin/bash");
    const std::string self = executablePath();
    const std::string marker = "qnova-exe-" + std::to_string(::getpid());
    std::string argv0 = "prog";
    std::string markerArg = marker;
    char* const argv[] = {argv0.data(), markerArg.data(), nullptr};

    const qnova_lib::UniqueFd opened(::open(trueProgram.c_str(), O_RDONLY | O_CLOEXEC));
    const qnova_lib::UniqueFd pathOnly(::open(trueProgram.c_str(), O_PATH | O_CLOEXEC));
    const qnova_lib::UniqueFd binDir(::open(std::filesystem::path(trueProgram).parent_path().c_str(),
                                            O_DIRECTORY | O_CLOEXEC));
    const std::string name = std::filesystem::path(trueProgram).filename();
    const std::string relative = "./" + name;
    const std::string binFolder = std::filesystem::path(trueProgram).parent_path();

    // Fileless: a copy of the program in memory only.
    const qnova_lib::UniqueFd memfd(::memfd_create("innocent", MFD_CLOEXEC));
    ASSERT_TRUE(memfd);
    const std::string bytes = readFile(trueProgram);
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), ::write(memfd.get(), bytes.data(), bytes.size()));

    const std::string unlinkedPath = top + "/unlinked";
    copyProgram(trueProgram, unlinkedPath);
    const qnova_lib::UniqueFd unlinked(::open(unlinkedPath.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(0, ::unlink(unlinkedPath.c_str()));

    const std::string link = top + "/link";
    ASSERT_EQ(0, ::symlink(trueProgram.c_str(), link.c_str()));
    const std::string dotted = binFolder + "/../" + std::filesystem::path(binFolder).filename().string() + "//./" + name;

    const std::string script = dir.write("net.sh", "#!/bin/bash\nexit 0\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    std::string scriptArg0 = "./net.sh";
    char* const scriptArgv[] = {scriptArg0.data(), markerArg.data(), nullptr};

    // The bind mount lives in this test's private mount namespace only. It
    // is read-only and goes before the folder does, so that removing the
    // folder can never reach the files it shows.
    const std::string bound = top + "/bound";
    std::filesystem::create_directory(bound);
    ASSERT_EQ(0, ::mount(binFolder.c_str(), bound.c_str(), nullptr, MS_BIND, nullptr));
    const Unmount unmountBound{bound};
    ASSERT_EQ(0, ::mount(nullptr, bound.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr));
    const std::string boundProgram = bound + "/" + name;

    // A parent that runs from a copy of a shell under another name.
    const std::string sshd = top + "/sshd";
    copyProgram(std::filesystem::canonical("/bin/sh"), sshd);
    std::string shArg0 = "sshd", shDashC = "-c", shCommand = trueProgram + " " + marker + "; exit 0";
    char* const shArgv[] = {shArg0.data(), shDashC.data(), shCommand.data(), nullptr};

    // A mount namespace whose root is an empty tmpfs holding the host's root
    // at /host, with links that let dynamically linked programs run.
    const std::string nsRoot = top + "/ns-root";
    std::filesystem::create_directory(nsRoot);
    const std::string nsHost = nsRoot + "/host";
    const std::vector<std::pair<std::string, std::string>> nsLinks = {
        {"host/usr", nsRoot + "/usr"}, {"host/lib", nsRoot + "/lib"}, {"host/lib64", nsRoot + "/lib64"}};
    auto inOwnNamespace = [&] {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", nsRoot.c_str(), "tmpfs", 0, nullptr) != 0 || ::mkdir(nsHost.c_str(), 0755) != 0 ||
            ::mount("/", nsHost.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
            return;
        }
        for (const auto& [target, at] : nsLinks) {
            if (::symlink(target.c_str(), at.c_str()) != 0) return;
        }
        if (::chdir(nsRoot.c_str()) != 0 || ::syscall(SYS_pivot_root, ".", ".") != 0 ||
            ::umount2(".", MNT_DETACH) != 0 || ::chdir("/") != 0) {
            return;
        }
        ::execve(trueProgram.c_str(), argv, environ);
    };

    struct Case {
        const char* name;
        std::function<void()> exec;
        std::string executable;
        std::string parentExecutable;  // empty: this test's program
        std::vector<std::string> args;  // empty: argv0 and the marker
    };
    const Case cases[] = {
        {"fexecve of an opened file", [&] { ::fexecve(opened.get(), argv, environ); }, trueProgram, "", {}},
        {"execveat with AT_EMPTY_PATH on an O_PATH descriptor",
         [&] { execAt(pathOnly.get(), "", argv, AT_EMPTY_PATH); }, trueProgram, "", {}},
        {"memfd", [&] { execAt(memfd.get(), "", argv, AT_EMPTY_PATH); }, "/memfd:innocent (deleted)", "", {}},
        {"unlinked file", [&] { execAt(unlinked.get(), "", argv, AT_EMPTY_PATH); }, unlinkedPath + " (deleted)",
         "", {}},
        {"execveat relative to a directory descriptor", [&] { execAt(binDir.get(), name.c_str(), argv, 0); },
         trueProgram, "", {}},
        {"relative path", [&] { if (::chdir(binFolder.c_str()) == 0) ::execv(relative.c_str(), argv); },
         trueProgram, "", {}},
        {"symbolic link", [&] { ::execv(link.c_str(), argv); }, trueProgram, "", {}},
        {"path with .. and //", [&] { ::execv(dotted.c_str(), argv); }, trueProgram, "", {}},
        // The interpreter runs; the kernel hands it the script as it was named.
        {"shell script", [&] { if (::chdir(top.c_str()) == 0) ::execv(scriptArg0.c_str(), scriptArgv); }, bash, "",
         {"/bin/bash", "./net.sh", marker}},
        {"program in a bind-mounted folder", [&] { ::execv(boundProgram.c_str(), argv); }, boundProgram, "", {}},
        // The path in the process's own mount namespace, which /proc/PID/exe
        // shows too: from here, that path names another file or none.
        {"program in another mount namespace", inOwnNamespace, "/host" + trueProgram, "", {}},
        {"parent run from a renamed copy", [&] { ::execv(sshd.c_str(), shArgv); }, trueProgram, sshd,
         {trueProgram, marker}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const pid_t child = forkExec(c.exec);
        ASSERT_EQ(0, waitExit(child));
        const std::vector<std::string> args = c.args.empty() ? std::vector<std::string>{argv0, marker} : c.args;
        auto isExec = [&](const dto::EventDto& event) {
            const auto* p = processOf(event);
            return p != nullptr && p->args == args && (p->pid == static_cast<std::uint32_t>(child) ||
                                                       p->parentPid == static_cast<std::uint32_t>(child));
        };
        const Events events = m_recorder->waitForEvent(isExec);
        const auto exec = std::find_if(events.begin(), events.end(), isExec);
        ASSERT_NE(events.end(), exec);
        EXPECT_EQ(c.executable, processOf(*exec)->executable);
        EXPECT_EQ(c.parentExecutable.empty() ? self : c.parentExecutable, processOf(*exec)->parentExecutable);
    }
}

// `levels` folders named `name`, one in the other, under `top`, with a copy
// of /usr/bin/true at the bottom. Its path can be longer than a path the
// system calls accept, so it is made and removed one level at a time.
class DeepFolder {
public:
    DeepFolder(const std::string& top, const std::string& name, int levels) : m_top(top), m_name(name) {
        qnova_lib::UniqueFd fd(::open(top.c_str(), O_DIRECTORY | O_CLOEXEC));
        for (int i = 0; i < levels && fd; ++i) {
            ::mkdirat(fd.get(), name.c_str(), 0755);
            fd = qnova_lib::UniqueFd(::openat(fd.get(), name.c_str(), O_DIRECTORY | O_CLOEXEC));
            m_path += "/" + name;
        }
        const std::string bytes = readFile("/usr/bin/true");
        const qnova_lib::UniqueFd program(
            fd ? ::openat(fd.get(), "true", O_CREAT | O_WRONLY | O_CLOEXEC, 0755) : -1);
        if (!program || ::write(program.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
            throw std::runtime_error("failed to make the deep folder");
        }
        m_bottom = std::move(fd);
    }
    // The bottom folder moves up one level at a time, so nothing here needs
    // a path longer than two names.
    ~DeepFolder() {
        const qnova_lib::UniqueFd top(::open(m_top.c_str(), O_DIRECTORY | O_CLOEXEC));
        const std::string below = m_name + "/" + m_name;
        while (::renameat(top.get(), below.c_str(), top.get(), "qnova-up") == 0) {
            ::unlinkat(top.get(), m_name.c_str(), AT_REMOVEDIR);
            ::renameat(top.get(), "qnova-up", top.get(), m_name.c_str());
        }
        ::unlinkat(top.get(), (m_name + "/true").c_str(), 0);
        ::unlinkat(top.get(), m_name.c_str(), AT_REMOVEDIR);
    }
    int bottom() const { return m_bottom.get(); }
    // The program's path, from `top` on.
    std::string program() const { return m_top + m_path + "/true"; }

private:
    std::string m_top;
    std::string m_name;
    std::string m_path;
    qnova_lib::UniqueFd m_bottom;
};

// A path past the limit keeps its head and says it was cut; one too deep
// to walk falls back to the text the exec was given, and that is counted.
TEST_F(ProcessProbeTest, OverlongPathIsCutAndOneTooDeepToWalkFallsBackToTheExecsText) {
    qnova_test::TempDir dir;
    const std::string top = std::filesystem::canonical(dir.path());
    const std::string marker = "qnova-deep-" + std::to_string(::getpid());
    std::string argv0 = "./true";
    std::string markerArg = marker;
    char* const argv[] = {argv0.data(), markerArg.data(), nullptr};
    struct Case {
        const char* name;
        std::string folder;
        int levels;
        bool walked;
    };
    const Case cases[] = {
        {"path of 4,096 bytes and more", std::string(200, 'n'), FILENAME_LEN_MAX / 200 + 1, true},
        {"path deeper than the walk goes", "d", 8300, false},
    };
    qnova_test::StderrCapture capture;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DeepFolder deep(top, c.folder, c.levels);
        const pid_t child = forkExec([&] {
            if (::fchdir(deep.bottom()) == 0) ::execv(argv0.c_str(), argv);
        });
        ASSERT_EQ(0, waitExit(child));
        auto isExec = [&](const dto::EventDto& event) {
            const auto* p = processOf(event);
            return p != nullptr && p->pid == static_cast<std::uint32_t>(child) && p->args.size() == 2 &&
                   p->args[1] == marker;
        };
        const Events events = m_recorder->waitForEvent(isExec);
        const auto exec = std::find_if(events.begin(), events.end(), isExec);
        ASSERT_NE(events.end(), exec);
        const std::string expected = c.walked
            ? deep.program().substr(0, FILENAME_LEN_MAX - 1) + std::string(qnova_lib::CUT_MARK)
            : argv0;
        EXPECT_EQ(expected, processOf(*exec)->executable);
    }
    // The count is read and reported at most once a second; the deadline
    // only bounds a hang, a loaded machine may take several.
    const std::string said = " paths since the agent started";
    std::string err;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (err.find(said) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        m_recorder->eventsUpToNow();
        err += capture.take();
    }
    capture.release();
    // One exec fell back, and the probes were loaded for this test alone.
    EXPECT_NE(std::string::npos,
              err.find("the path of an executable could not be walked, the exec's own text stands in: 1" + said + "\n"))
        << err;
}

TEST_F(ProcessProbeTest, OnlyAnExecThatSucceedsIsReported) {
    struct Case {
        const char* name;
        std::vector<std::string> argv;  // started with env, which runs the rest
        std::vector<std::string> executables;  // of the exec events of env's process
    };
    const Case cases[] = {
        // env searches its PATH: two folders without the program come first.
        {"PATH search", {"PATH=/qnova-missing-a:/qnova-missing-b:/usr/bin", "true", "qnova-path"},
         {"/usr/bin/env", "/usr/bin/true"}},
        {"missing file", {"/qnova-missing/program", "qnova-missing"}, {"/usr/bin/env"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv{"/usr/bin/env"};
        argv.insert(argv.end(), c.argv.begin(), c.argv.end());
        const pid_t child = spawn(argv);
        waitExit(child);
        const Events events = m_recorder->eventsUpToNow();
        std::vector<std::string> executables;
        for (const auto& p : creationsOf(events, static_cast<std::uint32_t>(child))) {
            if (p.argsCount > 0) {
                executables.push_back(p.executable);
            }
        }
        EXPECT_EQ(c.executables, executables);
    }
}

TEST_F(ProcessProbeTest, ThreadIsReportedWithThePidOfItsProcess) {
    // The new thread inherits the creating thread's name, which makes its record ours.
    const std::string name = "qnova-spawner";
    std::thread spawner([&] {
        pthread_setname_np(pthread_self(), name.c_str());
        std::thread([] {}).join();
    });
    spawner.join();
    const auto self = static_cast<std::uint32_t>(getpid());
    auto isThreadOfOurs = [&](const dto::EventDto& event) {
        const auto* p = processOf(event);
        return p != nullptr && p->pid == self && p->executable == name;
    };
    const Events events = m_recorder->waitForEvent(isThreadOfOurs);
    const auto it = std::find_if(events.begin(), events.end(), isThreadOfOurs);
    ASSERT_NE(events.end(), it);
    const auto* thread = processOf(*it);
    EXPECT_EQ(self, thread->parentPid);
    EXPECT_EQ(name, thread->parentExecutable);
    EXPECT_EQ(0, thread->argsCount);
}

TEST_F(ProcessProbeTest, ArgumentsAreCappedTruncatedAndEscaped) {
    const std::string mark(qnova_lib::CUT_MARK);
    struct Row {
        const char* name;
        std::string raw;
        std::string recorded;
    };
    // Each row's successor shows that the probe found where the row ended.
    const Row rows[] = {
        {"tab", "tab\there", "tab\\x09here"},
        {"empty", "", ""},
        {"over one slot", std::string(5000, 'x'), std::string(ARG_LEN_MAX - 1, 'x') + mark},
        {"non-ASCII", "caf\xc3\xa9", "caf\\xc3\\xa9"},
        {"exactly one slot", std::string(ARG_LEN_MAX - 1, 'y'), std::string(ARG_LEN_MAX - 1, 'y')},
        // Past two slots: the end is found by more than one skipping read.
        {"over two slots", std::string(2 * (ARG_LEN_MAX - 1) + 810, 'z'), std::string(ARG_LEN_MAX - 1, 'z') + mark},
    };
    std::vector<std::string> argv = {"/bin/true"};
    for (const Row& row : rows) {
        argv.push_back(row.raw);
    }
    for (int i = static_cast<int>(argv.size()); i < 70; ++i) {
        argv.push_back("a" + std::to_string(i));
    }
    const pid_t child = spawn(argv);
    ASSERT_EQ(0, waitExit(child));
    const auto pid = static_cast<std::uint32_t>(child);
    const std::string trueProgram = std::filesystem::canonical("/bin/true");
    auto isExec = [&](const ProcessCreationDto::ProcessCreation& p) { return p.executable == trueProgram; };
    const Events events = m_recorder->waitFor([&](const Events& e) {
        const auto c = creationsOf(e, pid);
        return std::any_of(c.begin(), c.end(), isExec);
    });
    const auto creations = creationsOf(events, pid);
    const auto exec = std::find_if(creations.begin(), creations.end(), isExec);
    ASSERT_NE(creations.end(), exec);
    EXPECT_EQ(ARGC_MAX, exec->argsCount);
    ASSERT_EQ(static_cast<std::size_t>(ARGC_MAX), exec->args.size());
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].name);
        EXPECT_EQ(rows[i].recorded, exec->args[i + 1]);
    }
    EXPECT_EQ("a" + std::to_string(std::size(rows) + 1), exec->args[std::size(rows) + 1]);
    EXPECT_EQ("a63", exec->args[63]);
}

TEST_F(ProcessProbeTest, BurstOfAThousandProcessesIsReportedOnceEach) {
    constexpr int COUNT = 1000;
    std::vector<pid_t> children;
    for (int i = 0; i < COUNT; ++i) {
        children.push_back(spawn({"/bin/true", "qnova-burst-" + std::to_string(i)}));
    }
    for (const pid_t child : children) {
        ASSERT_EQ(0, waitExit(child));
    }
    const std::set<std::uint32_t> ours(children.begin(), children.end());
    // pid -> (fork records, exec records) of our children only.
    using Counts = std::map<std::uint32_t, std::pair<int, int>>;
    auto count = [&](Counts& counts, const dto::EventDto& event) {
        const auto* p = processOf(event);
        if (p != nullptr && ours.count(p->pid) != 0) {
            (p->argsCount == 0 ? counts[p->pid].first : counts[p->pid].second)++;
        }
    };
    Counts running;
    std::size_t seen = 0;
    auto complete = [&](const Events& events) {
        for (; seen < events.size(); ++seen) count(running, events[seen]);
        return running.size() == ours.size() &&
               std::all_of(running.begin(), running.end(),
                           [](const auto& c) { return c.second.first >= 1 && c.second.second >= 1; });
    };
    m_recorder->waitFor(complete);
    // Anything of the burst still in flight (a duplicate) comes before the marker.
    const Events events = m_recorder->eventsUpToNow();

    std::set<std::string> markers;
    for (const dto::EventDto& event : events) {
        const auto* p = processOf(event);
        if (p != nullptr && ours.count(p->pid) != 0 && p->args.size() == 2) {
            EXPECT_TRUE(markers.insert(p->args[1]).second) << "duplicate " << p->args[1];
        }
    }
    EXPECT_EQ(static_cast<std::size_t>(COUNT), markers.size());
    Counts counts;
    for (const dto::EventDto& event : events) count(counts, event);
    EXPECT_EQ(ours.size(), counts.size());
    for (const auto& [pid, c] : counts) {
        EXPECT_EQ(1, c.first) << "fork records of " << pid;
        EXPECT_EQ(1, c.second) << "exec records of " << pid;
    }
}

}  // namespace
