// The listener's parsing, driven with audit text lines recorded from the kernel
// (tests/data/auditd/) or written in the kernel's record format.

#include "qnova/audit/auditd/LinuxAuditdEventListener.h"

#include <ctime>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/TempDir.h"
#include "tests/support/TestEnvironment.h"

namespace {

using qnova_audit::LinuxAuditdEventListener;
using ProcessCreationDto::ProcessCreation;

// Reads the three recorded events shared by several tests; an empty result means the fixture file
// is absent or unreadable, and that is reported here rather than as a confusing count mismatch
// later.
std::string recordedEvents() {
    const std::string text = qnova_test::readFile(qnova_test::sourceDir() + "/tests/data/auditd/execve-events.log");
    EXPECT_FALSE(text.empty()) << "recorded audit events are missing";
    return text;
}

// ctime_r writes exactly 26 bytes for a four-digit year: 24 characters, a newline and the
// terminating NUL. The listener's timestamps are compared against this string, which has the same
// newline and uses the same local time zone.
std::string ctimeOf(std::time_t seconds) {
    char text[26];
    return ::ctime_r(&seconds, text);
}

// std::get throws std::bad_variant_access if the payload holds another alternative, so a
// non-process event fails the test instead of being read wrongly.
const ProcessCreation& processOf(const dto::EventDto& event) {
    return std::get<ProcessCreation>(event.payload);
}

std::vector<ProcessCreation> processesOf(const std::vector<dto::EventDto>& events) {
    std::vector<ProcessCreation> processes;
    for (const dto::EventDto& event : events) {
        // Every event passed in must carry the process-creation label; callers strip any preloaded
        // event before calling.
        EXPECT_EQ(dto::PROCESSCREATIONLABEL, event.message);
        processes.push_back(processOf(event));
    }
    return processes;
}

// One execve event in the kernel's record format.
std::string execveEvent(unsigned serial, unsigned pid, std::time_t seconds = 1797188966) {
    // All three records share one stamp, so the listener groups them into one event by this
    // seconds.fraction:serial triple; serial and pid are kept distinct per call so events stay
    // apart.
    const std::string stamp =
        "msg=audit(" + std::to_string(seconds) + ".214:" + std::to_string(serial) + "): ";
    return "type=SYSCALL " + stamp +
           "arch=c000003e syscall=59 success=yes exit=0 a0=1 a1=2 a2=3 a3=4 items=2 ppid=1 pid=" +
           std::to_string(pid) +
           " auid=4294967295 uid=0 gid=0 comm=\"true\" exe=\"/usr/bin/true\" key=(null)\n"
           "type=EXECVE " + stamp + "argc=1 a0=\"true\"\n"
           "type=EOE " + stamp + "\n";
}

// Dated a day ahead: only its end-of-event record, never its age, completes it.
std::string futureExecveEvent(unsigned serial, unsigned pid) {
    // Adding 86400 seconds to now keeps the event younger than any age limit, so only the EOE
    // record or a flush can close it.
    return execveEvent(serial, pid, std::time(nullptr) + 86400);
}

TEST(AuditdFeedTest, RecordedExecveEventsBecomeProcessCreationEvents) {
    // Three recorded events: an execve with a split long argument, hex-encoded
    // values and bytes that are not UTF-8; a plain execve; a uname call.
    auto listener = LinuxAuditdEventListener::withoutSocket();
    // The whole file goes in as one block of text holding several lines and three events.
    listener->feed(recordedEvents());

    const std::vector<dto::EventDto> events = listener->getLogs();
    // The uname call makes no event, so three recorded events give two.
    ASSERT_EQ(2u, events.size());

    std::string longArgument;
    // 5000 two-byte characters give 10000 bytes, and the trailing Z makes 10001; the listener must
    // join the kernel's pieces back into one argument.
    for (int i = 0; i < 5000; ++i) {
        longArgument += "\xC3\xA9";  // é, split between two pieces by the kernel
    }
    longArgument += "Z";
    ProcessCreation spaced;
    spaced.parentPid = 15442;
    spaced.pid = 15446;
    spaced.executable = "/tmp/auditd-probe/my echo";
    // The bytes that are not UTF-8 come back as two U+FFFD replacement characters; the empty last
    // argument still counts toward argsCount, which is 5.
    spaced.args = {"my echo", longArgument, "\xEF\xBF\xBD\xEF\xBF\xBD bad", "tab\there", ""};
    spaced.argsCount = 5;
    ProcessCreation uname;
    uname.parentPid = 15442;
    uname.pid = 15448;
    uname.executable = "/usr/bin/uname";
    uname.args = {"uname", "-s"};
    uname.argsCount = 2;
    // Events keep the order of their records in the text.
    EXPECT_EQ((std::vector<ProcessCreation>{spaced, uname}), processesOf(events));

    for (const dto::EventDto& event : events) {
        // Only the whole seconds of the audit stamp are used, formatted like ctime, trailing
        // newline included.
        EXPECT_EQ(ctimeOf(1797188966), event.timestamp);
        EXPECT_EQ('\n', event.timestamp.back());
        EXPECT_EQ(1u, event.count);
        EXPECT_EQ("8.11.0", event.ecsVersion);
        EXPECT_TRUE(event.analysis.empty());
    }
    // Handed out once: the next poll brings nothing again.
    EXPECT_TRUE(listener->getLogs().empty());
}

TEST(AuditdFeedTest, OnlyExecveSyscallRecordsMakeEvents) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<ProcessCreation> expected;
    };
    ProcessCreation i386;
    i386.parentPid = 40;
    i386.pid = 41;
    i386.executable = "/opt/x86/run";
    i386.args = {"run"};
    i386.argsCount = 1;
    ProcessCreation unstated;
    unstated.parentPid = 1;
    unstated.pid = 2;
    unstated.executable = "/usr/bin/true";
    unstated.args = {"true"};
    unstated.argsCount = 1;
    ProcessCreation badNumbers;
    badNumbers.executable = "/usr/bin/true";
    badNumbers.args = {"true"};
    // Each case pairs audit text with the processes expected from it; an empty list means the text
    // must add nothing.
    const Case cases[] = {
        {"another system call",
         "type=SYSCALL msg=audit(1797188966.258:14): arch=c000003e syscall=63 success=yes exit=0 a0=1 "
         "a1=2 a2=3 a3=4 items=0 ppid=15442 pid=15448 comm=\"uname\" exe=\"/usr/bin/uname\" key=(null)\n"
         "type=EOE msg=audit(1797188966.258:14): \n",
         {}},
        {"no success field: taken as an exec that ran",
         "type=SYSCALL msg=audit(1797188966.258:15): arch=c000003e syscall=322 exit=0 "
         "ppid=1 pid=2 exe=\"/usr/bin/true\"\n"
         "type=EXECVE msg=audit(1797188966.258:15): argc=1 a0=\"true\"\n"
         "type=EOE msg=audit(1797188966.258:15): \n",
         {unstated}},
        {"execve named only outside a SYSCALL record",
         "type=SECCOMP msg=audit(1797188966.258:16): auid=0 uid=0 gid=0 ses=1 pid=7 comm=\"x\" "
         "exe=\"/x\" sig=31 arch=c000003e syscall=59 compat=0 ip=0x7f code=0x0\n",
         {}},
        {"execve of the 32-bit call table, named through the record's arch",
         "type=SYSCALL msg=audit(1797188966.258:17): arch=40000003 syscall=11 success=yes exit=0 "
         "ppid=40 pid=41 exe=\"/opt/x86/run\"\n"
         "type=EXECVE msg=audit(1797188966.258:17): argc=1 a0=\"run\"\n"
         "type=EOE msg=audit(1797188966.258:17): \n",
         {i386}},
        {"failed execve of the caller's own executable, as a PATH search misses",
         "type=SYSCALL msg=audit(1797188966.258:18): arch=c000003e syscall=59 success=no exit=-2 "
         "items=1 ppid=50 pid=51 comm=\"bash\" exe=\"/usr/bin/bash\" key=(null)\n"
         "type=CWD msg=audit(1797188966.258:18): cwd=\"/\"\n"
         "type=EOE msg=audit(1797188966.258:18): \n",
         {}},
        {"process ids that are not numbers of their type stay 0",
         "type=SYSCALL msg=audit(1797188966.258:19): arch=c000003e syscall=59 success=yes exit=0 "
         "ppid=99999999999 pid=-1 exe=\"/usr/bin/true\"\n"
         "type=EXECVE msg=audit(1797188966.258:19): argc=x a0=\"true\"\n"
         "type=EOE msg=audit(1797188966.258:19): \n",
         {badNumbers}},
    };
    // SCOPED_TRACE names the failing case, and each case gets a fresh listener, so no state leaks
    // from one case to the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto listener = LinuxAuditdEventListener::withoutSocket();
        // A batch already waiting shows that an ignored event leaves it as it is.
        dto::EventDto waiting;
        waiting.message = "waiting";
        listener->setLogs({waiting});
        listener->feed(c.text);
        // Flushing closes any event still open, for example one with no EOE record such as the
        // SECCOMP case, so a missing event cannot just be one still held back.
        listener->flush();

        std::vector<dto::EventDto> events = listener->getLogs();
        ASSERT_FALSE(events.empty());
        // New events are appended after a batch already waiting, so the preloaded event must stay
        // first.
        EXPECT_EQ(waiting, events.front());
        events.erase(events.begin());
        EXPECT_EQ(c.expected, processesOf(events));
    }
}

TEST(AuditdFeedTest, RecordedExecsMakeEventsOnlyWhenTheyRan) {
    // Recorded from the kernel with an audit rule for both calls: execve of a
    // path that does not exist, of /bin/true, then fexecve of /bin/true and of
    // a file that is no program.
    struct Case {
        const char* fixture;
        // A nonzero pid also selects the one expected ProcessCreation built below.
        std::uint32_t pid;  // 0: no event
    };
    const Case cases[] = {
        {"execve-failed.log", 0},
        {"execve-ran.log", 10834},
        {"execveat-ran.log", 10835},
        {"execveat-failed.log", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        const std::string text = qnova_test::readFile(qnova_test::sourceDir() + "/tests/data/auditd/" + c.fixture);
        ASSERT_FALSE(text.empty());
        auto listener = LinuxAuditdEventListener::withoutSocket();
        listener->feed(text);
        listener->flush();

        // All four recordings share parent pid 10831, the executable and the arguments, so only
        // the pid differs between the two that ran.
        std::vector<ProcessCreation> expected;
        if (c.pid != 0) {
            ProcessCreation ran;
            ran.parentPid = 10831;
            ran.pid = c.pid;
            ran.executable = "/usr/bin/true";
            ran.args = {"true", "arg"};
            ran.argsCount = 2;
            expected.push_back(ran);
        }
        EXPECT_EQ(expected, processesOf(listener->getLogs()));
    }
}

TEST(AuditdFeedTest, EventIsDeliveredOnceItsLastRecordArrives) {
    auto listener = LinuxAuditdEventListener::withoutSocket();
    // Dated in the future so that age cannot close the event while its pieces are still arriving.
    const std::string event = futureExecveEvent(30, 300);
    // Cut inside the SYSCALL line and before the end-of-event record.
    const std::size_t cut = event.find("pid=300");
    const std::size_t eoe = event.find("type=EOE");
    listener->feed(event.substr(0, cut));
    listener->feed(event.substr(cut, eoe - cut));
    // Without the EOE record the event is still open, so nothing is delivered yet.
    EXPECT_TRUE(listener->getLogs().empty());

    // The EOE record completes the event, which is then delivered on the next poll without a
    // flush.
    listener->feed(event.substr(eoe));
    const std::vector<dto::EventDto> events = listener->getLogs();
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(300u, processOf(events.front()).pid);
    EXPECT_EQ((std::vector<std::string>{"true"}), processOf(events.front()).args);
}

TEST(AuditdFeedTest, EventWhoseEndNeverCameIsDeliveredByAgeOrFlush) {
    struct Case {
        const char* name;
        std::string event;
        bool deliveredBeforeFlush;
    };
    const Case cases[] = {
        {"old enough to be closed by age", execveEvent(31, 310), true},
        {"recent: held until the flush", futureExecveEvent(31, 310), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto listener = LinuxAuditdEventListener::withoutSocket();
        // Everything up to the EOE record is fed, so only age or flush can close the event.
        listener->feed(c.event.substr(0, c.event.find("type=EOE")));
        std::vector<dto::EventDto> events = listener->getLogs();
        // The fixed stamp is old enough to close on age at the first poll; the future one stays
        // open until the flush.
        EXPECT_EQ(c.deliveredBeforeFlush, !events.empty());
        listener->flush();
        // Events from before and after the flush are pooled; 310 must appear exactly once across
        // the two polls.
        for (dto::EventDto& event : listener->getLogs()) {
            events.push_back(std::move(event));
        }
        ASSERT_EQ(1u, events.size());
        EXPECT_EQ(310u, processOf(events.front()).pid);
    }
}

TEST(AuditdFeedTest, SetLogsReplacesTheWaitingBatch) {
    auto listener = LinuxAuditdEventListener::withoutSocket();
    // This event completes at once and waits in the batch, which the first setLogs then discards.
    listener->feed(execveEvent(32, 320));
    dto::EventDto first;
    first.message = "first";
    dto::EventDto second;
    second.message = "second";
    listener->setLogs({first});
    listener->setLogs({second});
    // The second setLogs replaces the first rather than adding to it.
    EXPECT_EQ((std::vector<dto::EventDto>{second}), listener->getLogs());

    // Events that arrive after a replacement are added to it.
    listener->setLogs({first});
    // A completed event is appended after the replaced batch rather than overwriting it.
    listener->feed(execveEvent(33, 330));
    const std::vector<dto::EventDto> events = listener->getLogs();
    ASSERT_EQ(2u, events.size());
    EXPECT_EQ(first, events[0]);
    EXPECT_EQ(330u, processOf(events[1]).pid);
}

TEST(AuditdFeedTest, EveryEventBetweenTwoPollsIsDeliveredExactlyOnce) {
    constexpr unsigned EVENTS = 300;
    auto listener = LinuxAuditdEventListener::withoutSocket();
    // feed and getLogs run on separate threads at once, so the handover of the batch must neither
    // drop nor repeat an event.
    std::thread feeder([&] {
        for (unsigned i = 0; i < EVENTS; ++i) {
            // Each event has its own serial and pid, and it ends with EOE, so it is complete as
            // soon as it is fed.
            listener->feed(execveEvent(1000 + i, 1000 + i));
        }
    });
    std::multiset<std::uint32_t> pids;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polling continues until all 300 events are seen or 30 seconds pass; the deadline keeps a
    // lost event from hanging the test.
    while (pids.size() < EVENTS && std::chrono::steady_clock::now() < deadline) {
        for (const dto::EventDto& event : listener->getLogs()) {
            pids.insert(processOf(event).pid);
        }
    }
    // After the join nothing more is fed, so one last poll picks up anything still waiting.
    feeder.join();
    for (const dto::EventDto& event : listener->getLogs()) {
        pids.insert(processOf(event).pid);
    }
    // Using a multiset means a duplicate raises the total and a count above 1; a loss leaves a
    // count of 0.
    ASSERT_EQ(EVENTS, pids.size());
    for (unsigned i = 0; i < EVENTS; ++i) {
        EXPECT_EQ(1u, pids.count(1000 + i)) << "pid " << 1000 + i;
    }
}

TEST(AuditdFeedTest, UserMessageCannotForgeAnEvent) {
    // A user-space audit message carries text of the sender's choosing; as one
    // line it stays one record of its own.
    const std::string forged =
        "audit(1797188966.300:40): pid=9 uid=0 msg='x\n"
        "type=SYSCALL msg=audit(1797188966.300:41): arch=c000003e syscall=59 ppid=1 pid=666 exe=\"/evil\"\n"
        "type=EOE msg=audit(1797188966.300:41): '";
    auto listener = LinuxAuditdEventListener::withoutSocket();
    dto::EventDto waiting;
    waiting.message = "waiting";
    listener->setLogs({waiting});
    // The forged text holds newlines and what looks like a SYSCALL record and an EOE record for
    // pid 666; the user message must not split into records of its own.
    listener->feed(qnova_audit::AuditNetlinkSocket::toAuditLine(AUDIT_USER, forged));
    listener->flush();
    // Only the preloaded event remains: the user record makes no event and no pid 666 event
    // appears.
    EXPECT_EQ((std::vector<dto::EventDto>{waiting}), listener->getLogs());
}

}  // namespace
