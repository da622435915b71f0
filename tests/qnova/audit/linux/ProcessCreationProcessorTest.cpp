/*
 * Builds process records with processRecordBytes: a fixed header, then the parent file name, the
 * file name and NUL-terminated arguments. Each record goes through qnovaEventFactory with
 * ProcessCreationProcessor and ProcessRecordView. The tests check that header fields and texts
 * reach the ProcessCreation payload, and that a record not matching its header's lengths, counts
 * and flags throws std::invalid_argument. They also check rendering: arguments are escaped byte by
 * byte, file names are cut at a NUL and repaired as UTF-8, cut texts get the cut mark and unlinked
 * files ' (deleted)'.
 */
#include "qnova/audit/linux/ProcessCreationProcessor.h"

#include <sys/utsname.h>

#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qnova/audit/linux/qnovaEventFactory.h"
#include "qnova/lib/utils/CutMark.h"
#include "tests/qnova/audit/linux/ProcessRecordBytes.h"

namespace {

using qnova_audit::ProcessCreationProcessor;
using qnova_audit::ProcessRecordView;
using qnova_audit::qnovaEventFactory;
using qnova_test::ProcessRecordFields;
using qnova_test::processRecordBytes;

// Passes the string's full size, so bytes added to or removed from the end reach the processor's
// length checks.
dto::EventDto eventOf(const std::string& bytes) {
    return qnovaEventFactory{}.createEventFromVoid<ProcessCreationProcessor, ProcessRecordView>(bytes.data(),
                                                                                           bytes.size());
}

ProcessCreationDto::ProcessCreation processOf(const std::string& bytes) {
    return std::get<ProcessCreationDto::ProcessCreation>(eventOf(bytes).payload);
}

// The other fields take the ProcessRecordFields defaults: pid 4242, parent 1, uid 0 named root,
// parent 'bash' and file '/bin/echo'.
TEST(ProcessCreationProcessorTest, FillsTheEventFromTheRecord) {
    const dto::EventDto event = eventOf(processRecordBytes({.args = {"/bin/echo", "first", "second"}}));

    utsname os{};
    ASSERT_EQ(0, uname(&os));
    EXPECT_EQ("Process_Creation", event.message);
    EXPECT_EQ(os.sysname, event.osType);
    EXPECT_EQ(os.release, event.osVersion);
    // The timestamp must be UTC to the whole second, with a trailing Z.
    EXPECT_TRUE(std::regex_match(event.timestamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
        << event.timestamp;
    const auto& p = std::get<ProcessCreationDto::ProcessCreation>(event.payload);
    EXPECT_EQ(4242u, p.pid);
    EXPECT_EQ(1u, p.parentPid);
    EXPECT_EQ("/bin/echo", p.executable);
    EXPECT_EQ("bash", p.parentExecutable);
    EXPECT_EQ((std::vector<std::string>{"/bin/echo", "first", "second"}), p.args);
    EXPECT_EQ(3, p.argsCount);
    EXPECT_EQ("root", p.userName);
}

// Each case changes one thing in a record that otherwise passes. Header edits go through the
// callback after processRecordBytes has filled in the lengths, so the texts stay as built. The two
// arguments make 10 + 2 = 12 argument bytes with argc 2, so argc 3 or 1 disagrees with the two
// terminators held.
TEST(ProcessCreationProcessorTest, RecordNotExactlyWhatItsHeaderDeclaresIsRefused) {
    const ProcessRecordFields fields{.args = {"/bin/true", "x"}};
    const std::string valid = processRecordBytes(fields);
    struct Case {
        const char* name;
        std::string bytes;
    };
    // A text filling its whole slot is refused: a file name of FILENAME_LEN_MAX bytes or an
    // argument of ARG_LEN_MAX bytes, where one byte less is kept in the next test. A cut flag or
    // cutArgs bit is accepted only for a text that fills its slot. 'a' and '/bin/echo' do not, and
    // bit 1 names an argument past argc 1.
    const Case cases[] = {
        {"shorter than its header", valid.substr(0, sizeof(ProcessCreationMap) - 1)},
        {"one byte short of its texts", valid.substr(0, valid.size() - 1)},
        {"one byte beyond its texts", valid + "x"},
        {"argc -1", processRecordBytes(fields, [](ProcessCreationMap& h) { h.argc = -1; })},
        {"argc 65", processRecordBytes(fields, [](ProcessCreationMap& h) { h.argc = ARGC_MAX + 1; })},
        {"more arguments declared than terminated", processRecordBytes(fields, [](ProcessCreationMap& h) { h.argc = 3; })},
        {"fewer arguments declared than held", processRecordBytes(fields, [](ProcessCreationMap& h) { h.argc = 1; })},
        // Lengths that run past the record, and one that would wrap a 32-bit sum.
        {"file name running past the record",
         processRecordBytes(fields, [](ProcessCreationMap& h) { h.filenameLength += 100; })},
        {"parent file name of a full field",
         processRecordBytes({.parentFilename = std::string(FILENAME_LEN_MAX, 'p'), .args = {}})},
        {"arguments' length near 2^32",
         processRecordBytes(fields, [](ProcessCreationMap& h) { h.argsLength = 0xfffffff0u; })},
        {"argument without a terminator within its slot",
         processRecordBytes({.args = {std::string(ARG_LEN_MAX, 'a')}})},
        {"kind of an earlier layout",
         processRecordBytes(fields, [](ProcessCreationMap& h) { h.type = TYPE_PROCESS_CREATION_UNMARKED; })},
        {"unknown flag", processRecordBytes(fields, [](ProcessCreationMap& h) { h.flags = 1u << 5; })},
        {"reserved word set", processRecordBytes(fields, [](ProcessCreationMap& h) { h.reserved = 1; })},
        // The probe cuts a text only where its slot is full.
        {"cut argument beyond argc", processRecordBytes({.args = {"a"}, .flags = 0, .cutArgs = 2})},
        {"cut argument short of its slot", processRecordBytes({.args = {"a"}, .flags = 0, .cutArgs = 1})},
        {"cut file name short of its slot", processRecordBytes({.args = {}, .flags = FILENAME_CUT, .cutArgs = 0})},
        {"cut parent file name short of its slot",
         processRecordBytes({.args = {}, .flags = PARENT_FILENAME_CUT, .cutArgs = 0})},
    };
    // The unchanged record must pass, so each throw below comes from its one change.
    EXPECT_NO_THROW(eventOf(valid));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(eventOf(c.bytes), std::invalid_argument);
    }
}

// Every limit at once: ARGC_MAX arguments of ARG_LEN_MAX - 1 bytes and file names of
// FILENAME_LEN_MAX - 1 bytes. The first argument is emptied, so an empty argument at full count
// must be kept too.
TEST(ProcessCreationProcessorTest, TextsAtTheirLimitsAreKept) {
    std::vector<std::string> args(ARGC_MAX, std::string(ARG_LEN_MAX - 1, 'a'));
    args.front() = "";
    const auto p = processOf(processRecordBytes({.parentFilename = std::string(FILENAME_LEN_MAX - 1, 'p'),
                                                 .filename = std::string(FILENAME_LEN_MAX - 1, 'f'),
                                                 .args = args}));
    EXPECT_EQ(std::string(FILENAME_LEN_MAX - 1, 'p'), p.parentExecutable);
    EXPECT_EQ(std::string(FILENAME_LEN_MAX - 1, 'f'), p.executable);
    EXPECT_EQ(ARGC_MAX, p.argsCount);
    EXPECT_EQ(args, p.args);
}

// Bit i of cutArgs marks argument i, so 0b010 cuts only the second argument and 1 << (ARGC_MAX -
// 1) only the last. With ARGS_SHED, 0b11010 marks arguments 1, 3 and 4. 'ab' and the full argument
// gain the mark, the empty one at 3 becomes the mark alone, and the empty one at 2 stays empty.
// The mark goes after the escaped text and before ' (deleted)'.
TEST(ProcessCreationProcessorTest, CutTextsEndWithTheCutMarkAndUnlinkedFilesWithTheKernelsMark) {
    const std::string fullName(FILENAME_LEN_MAX - 1, 'f');
    const std::string fullArg(ARG_LEN_MAX - 1, 'a');
    const std::string mark(qnova_lib::CUT_MARK);
    struct Case {
        const char* name;
        ProcessRecordFields fields;
        std::string executable;
        std::string parentExecutable;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"nothing cut", {.parentFilename = "/usr/bin/bash", .filename = fullName, .args = {fullArg}, .flags = 0, .cutArgs = 0},
         fullName, "/usr/bin/bash", {fullArg}},
        {"cut argument, the one after it whole",
         {.args = {"/bin/true", fullArg, "b"}, .flags = 0, .cutArgs = 0b010}, "/bin/echo", "bash",
         {"/bin/true", fullArg + mark, "b"}},
        // Escaping does not hide the mark.
        {"cut argument with a tab", {.args = {"\t" + fullArg.substr(1)}, .flags = 0, .cutArgs = 1}, "/bin/echo", "bash",
         {"\\x09" + fullArg.substr(1) + mark}},
        {"the 64th argument cut",
         {.args = std::vector<std::string>(ARGC_MAX, fullArg), .flags = 0, .cutArgs = 1ull << (ARGC_MAX - 1)}, "/bin/echo",
         "bash", [&] {
             std::vector<std::string> args(ARGC_MAX, fullArg);
             args.back() += mark;
             return args;
         }()},
        // Shed for room: a cut may come anywhere, down to none of the bytes;
        // an empty argument was not cut, and the count stays the list's.
        {"arguments shed while the ring filled",
         {.args = {"/bin/true", "ab", "", "", fullArg}, .flags = ARGS_SHED, .cutArgs = 0b11010}, "/bin/echo", "bash",
         {"/bin/true", "ab" + mark, "", mark, fullArg + mark}},
        {"cut paths", {.parentFilename = fullName, .filename = fullName, .args = {}, .flags = PARENT_FILENAME_CUT | FILENAME_CUT, .cutArgs = 0},
         fullName + mark, fullName + mark, {}},
        {"memfd", {.filename = "/memfd:innocent", .args = {}, .flags = FILENAME_UNLINKED, .cutArgs = 0}, "/memfd:innocent (deleted)", "bash",
         {}},
        {"unlinked parent", {.parentFilename = "/tmp/sshd", .args = {}, .flags = PARENT_FILENAME_UNLINKED, .cutArgs = 0}, "/bin/echo",
         "/tmp/sshd (deleted)", {}},
        {"cut and unlinked", {.filename = fullName, .args = {}, .flags = FILENAME_CUT | FILENAME_UNLINKED, .cutArgs = 0},
         fullName + mark + " (deleted)", "bash", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto p = processOf(processRecordBytes(c.fields));
        EXPECT_EQ(c.executable, p.executable);
        EXPECT_EQ(c.parentExecutable, p.parentExecutable);
        EXPECT_EQ(c.args, p.args);
    }
}

// All cases go into one record, so their order is checked too. Tab, newline, 0x7f, 0xff and both
// bytes of the UTF-8 'é' each become a backslash, 'x' and two lowercase hex digits.
TEST(ProcessCreationProcessorTest, UnprintableArgumentBytesAreEscapedNotDropped) {
    struct Case { std::string raw; std::string expected; };
    const Case cases[] = {
        {"plain", "plain"},
        {"tab\there", "tab\\x09here"},
        {"line\nbreak", "line\\x0abreak"},
        {"caf\xc3\xa9", "caf\\xc3\\xa9"},
        {"\x7f\xff", "\\x7f\\xff"},
        {"", ""},
    };
    ProcessRecordFields fields;
    for (const Case& c : cases) {
        fields.args.push_back(c.raw);
    }
    const auto p = processOf(processRecordBytes(fields));
    ASSERT_EQ(std::size(cases), p.args.size());
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].expected);
        EXPECT_EQ(cases[i].expected, p.args[i]);
    }
}

// File names are handled differently from arguments. The parent name stops at its embedded NUL,
// giving 'par'. The byte 0xff in the file name becomes U+FFFD, bytes EF BF BD, rather than an
// escape.
TEST(ProcessCreationProcessorTest, FileNamesAreCutAtANulAndRepaired) {
    const auto p = processOf(processRecordBytes(
        {.parentFilename = std::string("par\0ent", 7), .filename = "/tmp/bad\xff" "name", .args = {}}));
    EXPECT_EQ("/tmp/bad\xef\xbf\xbdname", p.executable);
    EXPECT_EQ("par", p.parentExecutable);
}

// The test relies on uid 3999999999 having no password entry on the host, in which case the user
// name comes out as 'unknown'.
TEST(ProcessCreationProcessorTest, UserWithoutPasswordEntryIsUnknown) {
    EXPECT_EQ("unknown", processOf(processRecordBytes({.uid = 3999999999u, .args = {}})).userName);
}

}  // namespace
