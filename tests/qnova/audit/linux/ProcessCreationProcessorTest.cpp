#include "qnova/audit/linux/ProcessCreationProcessor.h"

#include <sys/utsname.h>

#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using qnova_audit::LinuxSysUtils;
using qnova_audit::ProcessCreationProcessor;

// Ring space is not cleared: start every record from bytes that are not zero.
std::unique_ptr<ProcessCreationMap> dirtyRecord() {
    auto record = std::make_unique<ProcessCreationMap>();
    std::memset(record.get(), 'Z', sizeof *record);
    record->type = TYPE_PROCESS_CREATION;
    record->pid = 4242;
    record->pPid = 1;
    record->uid = 0;
    std::strcpy(record->filename, "/bin/echo");
    std::strcpy(record->parentFilename, "bash");
    record->argc = 0;
    return record;
}

ProcessCreationDto::ProcessCreation process(const ProcessCreationMap& record) {
    LinuxSysUtils utils;
    const dto::EventDto event = ProcessCreationProcessor{}.CreateQnovaEvent(record, utils);
    return std::get<ProcessCreationDto::ProcessCreation>(event.payload);
}

TEST(ProcessCreationProcessorTest, FillsTheEventFromTheRecord) {
    auto record = dirtyRecord();
    record->argc = 3;
    std::strcpy(record->argsBuffer[0], "/bin/echo");
    std::strcpy(record->argsBuffer[1], "first");
    std::strcpy(record->argsBuffer[2], "second");
    LinuxSysUtils utils;
    const dto::EventDto event = ProcessCreationProcessor{}.CreateQnovaEvent(*record, utils);

    utsname os{};
    ASSERT_EQ(0, uname(&os));
    EXPECT_EQ("Process_Creation", event.message);
    EXPECT_EQ(os.sysname, event.osType);
    EXPECT_EQ(os.release, event.osVersion);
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

TEST(ProcessCreationProcessorTest, ArgcOutsideItsRangeIsClamped) {
    struct Case { std::int32_t argc; std::int32_t expected; };
    const Case cases[] = {{-1, 0}, {-2147483647 - 1, 0}, {0, 0}, {64, 64}, {65, 64}, {2147483647, 64}};
    for (const Case& c : cases) {
        SCOPED_TRACE("argc " + std::to_string(c.argc));
        auto record = dirtyRecord();
        record->argc = c.argc;
        const auto p = process(*record);
        EXPECT_EQ(c.expected, p.argsCount);
        ASSERT_EQ(static_cast<std::size_t>(c.expected), p.args.size());
        for (const std::string& arg : p.args) {
            // No terminator in the slot: the text ends with the slot.
            EXPECT_EQ(std::string(ARG_LEN_MAX, 'Z'), arg);
        }
    }
}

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
    auto record = dirtyRecord();
    record->argc = static_cast<std::int32_t>(std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        std::memcpy(record->argsBuffer[i], cases[i].raw.c_str(), cases[i].raw.size() + 1);
    }
    const auto p = process(*record);
    ASSERT_EQ(std::size(cases), p.args.size());
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].expected);
        EXPECT_EQ(cases[i].expected, p.args[i]);
    }
}

TEST(ProcessCreationProcessorTest, FileNamesAreBoundedAndRepaired) {
    auto record = dirtyRecord();
    std::strcpy(record->filename, "/tmp/bad\xff" "name");
    std::memset(record->parentFilename, 'P', sizeof record->parentFilename);  // no terminator
    const auto p = process(*record);
    EXPECT_EQ("/tmp/bad\xef\xbf\xbdname", p.executable);
    EXPECT_EQ(std::string(FILENAME_LEN_MAX, 'P'), p.parentExecutable);
}

TEST(ProcessCreationProcessorTest, UserWithoutPasswordEntryIsUnknown) {
    auto record = dirtyRecord();
    record->uid = 3999999999u;
    EXPECT_EQ("unknown", process(*record).userName);
}

}  // namespace
