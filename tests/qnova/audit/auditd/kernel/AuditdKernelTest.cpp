// Execve events from the real kernel: an audit rule for execve, a command run
// with arguments, its event found; afterwards the audit state is as it was.
// Runs alone, and never beside an audit daemon, whose rules and pid it would
// disturb.

#include <fcntl.h>
#include <libaudit.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qnova/audit/auditd/LinuxAuditdEventListener.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestEnvironment.h"

extern char** environ;

namespace {

using qnova_audit::AuditNetlinkSocket;
using qnova_audit::LinuxAuditdEventListener;
using Subscription = AuditNetlinkSocket::Subscription;

// libaudit allocates rule data with its own allocator, so the unique_ptr must free it through
// audit_rule_free_data.
struct AuditRuleDeleter {
    void operator()(audit_rule_data* rule) const noexcept { audit_rule_free_data(rule); }
};

// The execve rule and the enabled flag for the life of one test; gives back
// exactly what it changed.
class ExecveAuditing {
public:
    // If audit_open or the rule allocation fails, nothing throws; addRule then reports the
    // failure.
    ExecveAuditing() : m_control(audit_open()), m_rule(audit_rule_create_data()) {}
    // The destructor undoes only what this object itself did: a rule that already existed, or
    // auditing that was already on, is left as it was.
    ~ExecveAuditing() {
        if (m_ruleAdded) {
            // The delete uses the same filter list and action as the add, so the kernel matches
            // and removes that exact rule.
            audit_delete_rule_data(m_control.get(), m_rule.get(), AUDIT_FILTER_EXIT, AUDIT_ALWAYS);
        }
        if (m_enabled) {
            audit_set_enabled(m_control.get(), 0);
        }
    }
    ExecveAuditing(const ExecveAuditing&) = delete;
    ExecveAuditing& operator=(const ExecveAuditing&) = delete;

    // A rule the host already had stays the host's.
    bool addRule() {
        if (!m_control || !m_rule || audit_rule_syscallbyname_data(m_rule.get(), "execve") != 0) {
            return false;
        }
        // Only this test's own children: a busy host's execs would otherwise
        // flood the socket and push the records looked for out of it.
        const std::string parent = "ppid=" + std::to_string(::getpid());
        // audit_rule_fieldpair_data takes the rule's address and may replace the rule, so
        // ownership is released and taken back before the result is checked.
        audit_rule_data* rule = m_rule.release();
        const int narrowed = audit_rule_fieldpair_data(&rule, parent.c_str(), AUDIT_FILTER_EXIT);
        m_rule.reset(rule);
        if (narrowed != 0) {
            return false;
        }
        // A positive return counts as added; -EEXIST means an identical rule is already present,
        // which is accepted but not removed later.
        const int added = audit_add_rule_data(m_control.get(), m_rule.get(), AUDIT_FILTER_EXIT, AUDIT_ALWAYS);
        m_ruleAdded = added > 0;
        return m_ruleAdded || added == -EEXIST;
    }
    bool enable(std::uint32_t enabledBefore) {
        // Auditing that is already enabled is left untouched, and m_enabled stays false so the
        // destructor does not turn it off.
        if (enabledBefore != 0) {
            return true;
        }
        m_enabled = audit_set_enabled(m_control.get(), 1) > 0;
        return m_enabled;
    }

private:
    // The control descriptor for rule and enable requests, separate from the listener's own
    // socket.
    qnova_lib::UniqueFd m_control;
    std::unique_ptr<audit_rule_data, AuditRuleDeleter> m_rule;
    // These two flags record what this object changed, and the destructor undoes only that.
    bool m_ruleAdded = false;
    bool m_enabled = false;
};

// Runs `path` with `args` (stdout to /dev/null), waits for it and gives its pid.
pid_t runCommand(const std::string& path, const std::vector<std::string>& args) {
    pid_t pid = -1;
    try {
        // A spawn failure throws; it is turned into -1, which callers check with ASSERT_GT.
        pid = qnova_test::spawnQuiet(path, args);
    } catch (const std::runtime_error&) {
        return -1;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

class AuditdKernelTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Changing audit rules and enabling auditing need root.
        QNOVA_REQUIRE_ROOT();
        // This snapshot is what expectStateRestored compares against after the test.
        m_before = AuditNetlinkSocket::readStatus();
        ASSERT_TRUE(m_before) << "the kernel does not answer audit status requests";
        std::string refusal;
        // A nonzero audit pid means another process receives audit records; the test would take
        // over its rules and subscription.
        if (m_before->pid != 0) {
            refusal = "an audit daemon holds the audit pid (" + std::to_string(m_before->pid) +
                      "); this test changes audit rules and must not run beside it";
        } else if (m_before->enabled == 2) {
            refusal = "the audit configuration is locked until reboot";
        }
        if (!refusal.empty()) {
            // In CI a host unfit for the test counts as a failure; elsewhere the test is skipped.
            if (qnova_test::inCi()) {
                FAIL() << refusal;
            }
            GTEST_SKIP() << refusal;
        }
    }

    // The kernel's audit settings are as they were before the test.
    void expectStateRestored() const {
        // These compared fields are the settings the tests could disturb: the enabled flag, the
        // audit pid, the failure mode and the rate and backlog settings.
        const std::optional<audit_status> after = AuditNetlinkSocket::readStatus();
        ASSERT_TRUE(after);
        EXPECT_EQ(m_before->enabled, after->enabled);
        EXPECT_EQ(m_before->pid, after->pid);
        EXPECT_EQ(m_before->failure, after->failure);
        EXPECT_EQ(m_before->rate_limit, after->rate_limit);
        EXPECT_EQ(m_before->backlog_limit, after->backlog_limit);
        EXPECT_EQ(m_before->backlog_wait_time, after->backlog_wait_time);
    }

    std::optional<audit_status> m_before;
};

// Each test runs once per subscription kind, ReadLog and AuditPid.
class AuditdSubscriptionTest : public AuditdKernelTest, public ::testing::WithParamInterface<Subscription> {};

TEST_P(AuditdSubscriptionTest, ExecveOfARealCommandBecomesAnEventAndTheAuditStateIsRestored) {
    std::string longArgument;
    for (int i = 0; i < 4000; ++i) {
        // 4000 two-byte characters plus "end" give 8003 bytes; the listener must put the kernel's
        // split pieces back together.
        longArgument += "\xC3\xA9";  // longer than one record holds: the kernel splits it
    }
    longArgument += "end";
    const std::vector<std::string> args = {"echo", "hello world", "tab\there", longArgument};
    // /bin/echo may resolve through a symlink, and the expected path is the fully resolved one
    // that the record reports.
    const std::string executable = std::filesystem::canonical("/bin/echo").string();

    {
        // The listener lives only in this block, so it is already closed when expectStateRestored
        // checks that it gave back the audit pid.
        LinuxAuditdEventListener listener(GetParam());
        const std::optional<audit_status> during = AuditNetlinkSocket::readStatus();
        ASSERT_TRUE(during);
        // Only the AuditPid subscription makes this process the audit pid; ReadLog leaves the pid
        // at 0.
        EXPECT_EQ(GetParam() == Subscription::AuditPid ? static_cast<std::uint32_t>(::getpid()) : 0u,
                  during->pid);

        // Declared after the listener, so it is destroyed first: the rule is removed and auditing
        // disabled before the listener closes.
        ExecveAuditing auditing;
        ASSERT_TRUE(auditing.addRule()) << "the kernel refused the execve audit rule";
        ASSERT_TRUE(auditing.enable(m_before->enabled)) << "the kernel refused to enable auditing";

        const pid_t child = runCommand("/bin/echo", args);
        ASSERT_GT(child, 0);

        // Earlier events of this test may still be queued: look for the child's event.
        std::optional<ProcessCreationDto::ProcessCreation> found;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!found && std::chrono::steady_clock::now() < deadline) {
            for (const dto::EventDto& event : listener.getLogs()) {
                const auto& process = std::get<ProcessCreationDto::ProcessCreation>(event.payload);
                // Every event is assumed to be a process creation; only the child's pid stops the
                // search.
                if (process.pid == static_cast<std::uint32_t>(child)) {
                    EXPECT_EQ(dto::PROCESSCREATIONLABEL, event.message);
                    // A ctime-style string is 24 characters plus a newline, so 25.
                    EXPECT_EQ(25u, event.timestamp.size()) << event.timestamp;
                    EXPECT_EQ('\n', event.timestamp.back());
                    found = process;
                }
            }
        }
        ASSERT_TRUE(found) << "no execve event of pid " << child;
        // The rule matches only children of this process, so the parent pid must be the test's
        // own.
        EXPECT_EQ(static_cast<std::uint32_t>(::getpid()), found->parentPid);
        EXPECT_EQ(executable, found->executable);
        EXPECT_EQ(args, found->args);
        EXPECT_EQ(4, found->argsCount);
    }
    expectStateRestored();
}

INSTANTIATE_TEST_SUITE_P(Subscriptions, AuditdSubscriptionTest,
                         ::testing::Values(Subscription::ReadLog, Subscription::AuditPid),
                         [](const ::testing::TestParamInfo<Subscription>& info) {
                             // These names become the suffixes of the parameterized tests' names.
                             return info.param == Subscription::ReadLog ? "ReadLog" : "AuditPid";
                         });

TEST_F(AuditdKernelTest, OverflowedSocketCountsLostRecordsAndGoesOn) {
    {
        // A bare socket with no listener, so nothing drains the records while they pile up.
        AuditNetlinkSocket socket(Subscription::ReadLog);
        // The kernel raises this to its smallest buffer, a few records long.
        const int tiny = 1;
        ASSERT_EQ(0, ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny));
        ExecveAuditing auditing;
        ASSERT_TRUE(auditing.addRule());
        ASSERT_TRUE(auditing.enable(m_before->enabled));

        // Many events while nobody reads.
        for (int i = 0; i < 20; ++i) {
            ASSERT_GT(runCommand("/bin/true", {"true"}), 0);
        }
        std::string line;
        bool lost = false;
        // Drains until receive reports Nothing; a loss must show up as Lost at least once among
        // the results.
        for (AuditNetlinkSocket::Received received = socket.receive(line);
             received != AuditNetlinkSocket::Received::Nothing; received = socket.receive(line)) {
            lost = lost || received == AuditNetlinkSocket::Received::Lost;
        }
        EXPECT_TRUE(lost);

        // The socket still delivers after the loss.
        const pid_t child = runCommand("/bin/true", {"true"});
        ASSERT_GT(child, 0);
        // The surrounding spaces keep "ppid=" and longer pids from matching: for child 123,
        // neither "ppid=123" nor " pid=1234 " contains " pid=123 ".
        const std::string pidField = " pid=" + std::to_string(child) + " ";
        bool found = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!found && std::chrono::steady_clock::now() < deadline) {
            pollfd ready{socket.fd(), POLLIN, 0};
            // Waits up to one second per round for records, so the loop rechecks the 20-second
            // deadline while idle.
            if (::poll(&ready, 1, 1000) <= 0) {
                continue;
            }
            while (socket.receive(line) != AuditNetlinkSocket::Received::Nothing) {
                // Each received line must be one whole SYSCALL record ending in a newline, not a
                // fragment.
                found = found || (line.rfind("type=SYSCALL msg=audit(", 0) == 0 &&
                                  line.find(pidField) != std::string::npos && line.back() == '\n');
            }
        }
        EXPECT_TRUE(found) << "no SYSCALL record of pid " << child << " after the loss";
    }
    expectStateRestored();
}

TEST_F(AuditdKernelTest, AuditPidHeldByAnotherProcessIsNotTaken) {
    int toHolder[2];
    int fromHolder[2];
    // O_CLOEXEC keeps these pipe ends out of any program spawned while they are open.
    ASSERT_EQ(0, ::pipe2(toHolder, O_CLOEXEC));
    ASSERT_EQ(0, ::pipe2(fromHolder, O_CLOEXEC));
    qnova_lib::UniqueFd toHolderRead(toHolder[0]), toHolderWrite(toHolder[1]);
    qnova_lib::UniqueFd fromHolderRead(fromHolder[0]), fromHolderWrite(fromHolder[1]);

    // Stands in for an audit daemon: holds the audit pid until told to let go.
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        qnova_lib::UniqueFd control(audit_open());
        // The child takes the audit pid for itself and reports the result to the parent as a
        // single byte of 1 or 0.
        const char held = control && audit_set_pid(control.get(), static_cast<std::uint32_t>(::getpid()), WAIT_NO) > 0;
        char letGo = 0;
        // read also returns 0 if the parent closes its end, so the child never waits forever; the
        // pid is given back only if it was taken.
        if (::write(fromHolderWrite.get(), &held, 1) == 1 && ::read(toHolderRead.get(), &letGo, 1) >= 0 && held) {
            audit_set_pid(control.get(), 0, WAIT_NO);
        }
        // _Exit ends the forked child without running the parent's exit handlers or flushing test
        // output a second time.
        std::_Exit(0);
    }
    char held = 0;
    ASSERT_EQ(1, ::read(fromHolderRead.get(), &held, 1));
    // If the child could not take the pid, there is nothing to test; the ASSERT after the cleanup
    // reports it.
    if (held) {
        {
            // A socket asking for the audit pid while another process holds it must not take it
            // over.
            AuditNetlinkSocket socket(Subscription::AuditPid);
            EXPECT_FALSE(socket.holdsAuditPid());
            const std::optional<audit_status> during = AuditNetlinkSocket::readStatus();
            ASSERT_TRUE(during);
            EXPECT_EQ(static_cast<std::uint32_t>(holder), during->pid);
        }
        // Closing did not give back a pid it never had.
        const std::optional<audit_status> closed = AuditNetlinkSocket::readStatus();
        ASSERT_TRUE(closed);
        EXPECT_EQ(static_cast<std::uint32_t>(holder), closed->pid);
    }
    const char letGo = 1;
    // The child is released and reaped before the ASSERT below, so a failure never leaves it
    // holding the audit pid.
    EXPECT_EQ(1, ::write(toHolderWrite.get(), &letGo, 1));
    int status = 0;
    EXPECT_EQ(holder, ::waitpid(holder, &status, 0));
    ASSERT_TRUE(held) << "the stand-in daemon could not take the audit pid";
    // By now the holder has given the pid back, so the audit state must match the one seen in
    // SetUp.
    expectStateRestored();
}

}  // namespace
