#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qnova/audit/linux/bpf/BpfTracing.h"
#include "tests/qnova/audit/linux/kernel/KernelEvents.h"
#include "tests/qnova/audit/linux/kernel/KernelSandbox.h"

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
    EXPECT_EQ("/bin/echo", exec.executable);
    EXPECT_EQ(executableName(), exec.parentExecutable);
    EXPECT_EQ((std::vector<std::string>{"/bin/echo", "first", "second"}), exec.args);
    EXPECT_EQ(3, exec.argsCount);
    EXPECT_EQ("root", exec.userName);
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
    std::vector<std::string> argv = {"/bin/true", "tab\there", std::string(5000, 'x'), "caf\xc3\xa9"};
    for (int i = static_cast<int>(argv.size()); i < 70; ++i) {
        argv.push_back("a" + std::to_string(i));
    }
    const pid_t child = spawn(argv);
    ASSERT_EQ(0, waitExit(child));
    const auto pid = static_cast<std::uint32_t>(child);
    auto isExec = [&](const ProcessCreationDto::ProcessCreation& p) { return p.executable == "/bin/true"; };
    const Events events = m_recorder->waitFor([&](const Events& e) {
        const auto c = creationsOf(e, pid);
        return std::any_of(c.begin(), c.end(), isExec);
    });
    const auto creations = creationsOf(events, pid);
    const auto exec = std::find_if(creations.begin(), creations.end(), isExec);
    ASSERT_NE(creations.end(), exec);
    EXPECT_EQ(ARGC_MAX, exec->argsCount);
    ASSERT_EQ(static_cast<std::size_t>(ARGC_MAX), exec->args.size());
    EXPECT_EQ("tab\\x09here", exec->args[1]);
    EXPECT_EQ(std::string(ARG_LEN_MAX - 1, 'x'), exec->args[2]);
    EXPECT_EQ("caf\\xc3\\xa9", exec->args[3]);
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
