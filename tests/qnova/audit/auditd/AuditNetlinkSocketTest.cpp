// The audit socket's set-up and tear-down against the real kernel, and the
// netlink message to audit text line conversion.

#include "qnova/audit/auditd/AuditNetlinkSocket.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qnova/audit/auditd/LinuxAuditdEventListener.h"
#include "tests/support/TestEnvironment.h"

namespace {

using namespace std::string_literals;
using qnova_audit::AuditNetlinkSocket;
using qnova_audit::LinuxAuditdEventListener;

// The descriptor number the next open gets.
int lowestFreeFd() {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(fd);
    return fd;
}

std::string constructionError(AuditNetlinkSocket::Subscription subscription) {
    try {
        LinuxAuditdEventListener listener(subscription);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(AuditNetlinkSocketTest, MessageBecomesOneAuditTextLine) {
    struct Case {
        const char* name;
        int type;
        std::string payload;
        std::string line;
    };
    const Case cases[] = {
        {"kernel record", AUDIT_SYSCALL, "audit(1.002:3): arch=c000003e syscall=59",
         "type=SYSCALL msg=audit(1.002:3): arch=c000003e syscall=59\n"},
        {"end of event with empty body", AUDIT_EOE, "audit(1.002:3): ", "type=EOE msg=audit(1.002:3): \n"},
        {"type the library cannot name", 1999, "audit(1.002:3): x=1", "type=UNKNOWN[1999] msg=audit(1.002:3): x=1\n"},
        {"text after a NUL byte is not part of the record", AUDIT_CWD,
         "audit(1.002:3): cwd=\"/\"\0\0junk"s, "type=CWD msg=audit(1.002:3): cwd=\"/\"\n"},
        {"a newline inside a user message stays inside its line", AUDIT_USER,
         "audit(1.002:4): msg='a\ntype=EOE msg=audit(1.002:5): '",
         "type=USER msg=audit(1.002:4): msg='a type=EOE msg=audit(1.002:5): '\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.line, AuditNetlinkSocket::toAuditLine(c.type, c.payload));
    }
}

TEST(AuditNetlinkSocketTest, FailedConstructionLeavesNoDescriptorOpen) {
    QNOVA_REQUIRE_ROOT();
    struct Case {
        const char* name;
        int spare;  // descriptors the construction may still open
        const char* message;
    };
    const Case cases[] = {
        {"no descriptor for the socket", 0, "failed to open the audit socket: "},
        {"no descriptor for the reader's stop signal", 1, "failed to create the reader's stop signal"},
    };
    // The types met on the failure path are met once with descriptors to spare:
    // the undefined-behaviour sanitizer checks a dynamic type the first time
    // through a pipe of its own, which it could not open with none left.
    EXPECT_EQ("", constructionError(AuditNetlinkSocket::Subscription::ReadLog));
    try {
        throw std::runtime_error("warm-up");
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("warm-up", e.what());
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int lowest = lowestFreeFd();
        rlimit saved{};
        ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &saved));
        rlimit lowered = saved;
        lowered.rlim_cur = static_cast<rlim_t>(lowest + c.spare);
        ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &lowered));
        const std::string message = constructionError(AuditNetlinkSocket::Subscription::ReadLog);
        ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &saved));
        EXPECT_EQ(c.message, message);
        EXPECT_EQ(lowest, lowestFreeFd());
    }
}

// Leaves this process without the rights to read audit records or to ask for
// the audit status, as an unprivileged caller is.
bool dropAuditCapabilities() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    for (const int capability : {CAP_AUDIT_READ, CAP_AUDIT_CONTROL}) {
        data[CAP_TO_INDEX(capability)].effective &= ~CAP_TO_MASK(capability);
    }
    return ::syscall(SYS_capset, &header, data) == 0;
}

TEST(AuditNetlinkSocketTest, RefusedSubscriptionFailsAndClosesTheSocket) {
    // In a child process: the rights are gone for good once dropped.
    EXPECT_EXIT(
        {
            if (!dropAuditCapabilities()) {
                std::fprintf(stderr, "could not drop the audit capabilities\n");
                std::_Exit(2);
            }
            int failures = 0;
            for (const auto subscription :
                 {AuditNetlinkSocket::Subscription::ReadLog, AuditNetlinkSocket::Subscription::AuditPid}) {
                const int lowest = lowestFreeFd();
                const std::string message = constructionError(subscription);
                if (message != "failed to create subscription" || lowestFreeFd() != lowest) {
                    std::fprintf(stderr, "subscription %d: \"%s\", lowest free descriptor %d then %d\n",
                                 static_cast<int>(subscription), message.c_str(), lowest, lowestFreeFd());
                    ++failures;
                }
            }
            std::_Exit(failures == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(AuditNetlinkSocketTest, ClosingTwiceClosesTheSocketOnce) {
    QNOVA_REQUIRE_ROOT();
    const int lowest = lowestFreeFd();
    qnova_lib::UniqueFd reused;
    {
        LinuxAuditdEventListener listener;
        // Returns only if stopping wakes the reader out of its wait.
        listener.AuditClose();
        // The socket's number is free again: the next descriptor opened takes it.
        reused = qnova_lib::UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        ASSERT_EQ(lowest, reused.get());
        listener.AuditClose();
        EXPECT_NE(-1, ::fcntl(reused.get(), F_GETFD));
        // The host's own audit rules may have sent the reader events before
        // it stopped; after that, nothing arrives.
        listener.setLogs({});
        EXPECT_TRUE(listener.getLogs().empty());
    }
    EXPECT_NE(-1, ::fcntl(reused.get(), F_GETFD));
}

// Closed once, however many callers: two threads at once, then a third call.
TEST(AuditNetlinkSocketTest, ClosingFromTwoThreadsAtOnceClosesTheSocketOnce) {
    QNOVA_REQUIRE_ROOT();
    const int lowest = lowestFreeFd();
    LinuxAuditdEventListener listener;
    std::atomic<bool> go{false};
    std::atomic<int> closed{0};
    const auto close = [&] {
        while (!go.load()) {
            std::this_thread::yield();
        }
        listener.AuditClose();
        ++closed;
    };
    std::thread first(close);
    std::thread second(close);
    go = true;
    // Two joins of one reader can block for good: fail instead of hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (closed.load() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (closed.load() < 2) {
        std::fprintf(stderr, "AuditClose from two threads at once did not return\n");
        std::_Exit(1);
    }
    first.join();
    second.join();
    const qnova_lib::UniqueFd reused(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(lowest, reused.get());
    listener.AuditClose();
    EXPECT_NE(-1, ::fcntl(reused.get(), F_GETFD));
}

// A service polls getLogs in a loop: once the reader has ended, a call must
// still wait out its poll (a second) for events, or the loop would spin. The
// bound is a lower one, about half that wait: a loaded machine only makes the
// call slower. An event that arrives meanwhile is handed out.
TEST(AuditNetlinkSocketTest, PollingAfterTheReaderEndedWaitsForEvents) {
    QNOVA_REQUIRE_ROOT();
    constexpr auto HALF_THE_POLL_WAIT = std::chrono::milliseconds(500);
    LinuxAuditdEventListener listener;
    listener.AuditClose();
    // Whatever the host's audit rules sent the reader before it stopped is
    // dropped; the reader has ended, so nothing else arrives.
    listener.setLogs({});

    const auto start = std::chrono::steady_clock::now();
    const std::vector<dto::EventDto> nothing = listener.getLogs();
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(nothing.empty());
    EXPECT_GE(waited, HALF_THE_POLL_WAIT);

    dto::EventDto arrived;
    arrived.message = dto::PROCESSCREATIONLABEL;
    arrived.timestamp = "arrived while polling";
    std::vector<dto::EventDto> polled;
    std::thread poller([&] { polled = listener.getLogs(); });
    listener.setLogs({arrived});
    poller.join();
    EXPECT_EQ(polled, std::vector<dto::EventDto>{arrived});
}

}  // namespace
