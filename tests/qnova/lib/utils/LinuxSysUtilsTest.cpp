/*
 * Checks the host helpers of LinuxSysUtils against the system: address numbers and bytes turned
 * into text, a UTC time stamp, a password-database name lookup, the kernel's uname data, the first
 * cgroup2 mount in a mounts file, and a printable-ASCII check. The OS info is expected at one
 * address for every instance, and the cgroup tests read mounts files written into a temporary
 * directory.
 */
#include "qnova/lib/utils/LinuxSysUtils.h"

#include <arpa/inet.h>
#include <sys/utsname.h>

#include <cstring>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/TempDir.h"

namespace {

using qnova_audit::LinuxSysUtils;

TEST(LinuxSysUtilsTest, Ipv4NumberBecomesDottedDecimal) {
    struct Case { std::uint32_t ip; const char* text; };
    const Case cases[] = {
        {0, "0.0.0.0"},
        {0x7f000001, "127.0.0.1"},
        {(192u << 24) | (168u << 16) | 1u, "192.168.0.1"},
        {0xffffffff, "255.255.255.255"},
    };
    LinuxSysUtils utils;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.text, utils.getIpAddr(c.ip));
    }
}

TEST(LinuxSysUtilsTest, Ipv6BytesBecomeEightFullGroups) {
    struct Case { const char* address; const char* text; };
    // Every group is printed as four lowercase hex digits with no zero-group compression, so "::1"
    // grows to eight groups, and the mapped IPv4 address comes out as the hex groups 7f00:0001.
    const Case cases[] = {
        {"::", "0000:0000:0000:0000:0000:0000:0000:0000"},
        {"::1", "0000:0000:0000:0000:0000:0000:0000:0001"},
        {"fe80::", "fe80:0000:0000:0000:0000:0000:0000:0000"},
        {"2001:db8:ab:cdef::ffff:1", "2001:0db8:00ab:cdef:0000:0000:ffff:0001"},
        {"::ffff:127.0.0.1", "0000:0000:0000:0000:0000:ffff:7f00:0001"},
    };
    LinuxSysUtils utils;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        std::uint32_t words[4];
        // inet_pton writes the 16 bytes into the four words in network order, which is the form
        // getIpAddr takes.
        ASSERT_EQ(1, inet_pton(AF_INET6, c.address, words));
        EXPECT_EQ(c.text, utils.getIpAddr(words));
    }
}

TEST(LinuxSysUtilsTest, TimeStampIsUtcInWholeSeconds) {
    const std::string stamp = LinuxSysUtils{}.getTimeStamp();
    // The seconds field may reach 60, which leaves room for a leap second, and no fraction may
    // follow it.
    EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(20\d\d-[01]\d-[0-3]\dT[0-2]\d:[0-5]\d:[0-6]\dZ)"))) << stamp;
}

TEST(LinuxSysUtilsTest, UserNameComesFromThePasswordDatabase) {
    LinuxSysUtils utils;
    EXPECT_EQ("root", utils.getUsername(0));
    EXPECT_EQ("unknown", utils.getUsername(3999999999u));
}

TEST(LinuxSysUtilsTest, OsInfoIsTheKernelsAndStaysTheSame) {
    utsname expected{};
    ASSERT_EQ(0, uname(&expected));
    LinuxSysUtils utils;
    const utsname& first = utils.getOsInfo();
    EXPECT_STREQ(expected.sysname, first.sysname);
    EXPECT_STREQ(expected.release, first.release);
    // A second, temporary instance hands back the same object, so the uname data is held once for
    // all instances.
    EXPECT_EQ(&first, &LinuxSysUtils{}.getOsInfo());
}

TEST(LinuxSysUtilsTest, CgroupMountPointIsTheFirstCgroup2FileSystem) {
    struct Case { const char* name; std::string mounts; std::optional<std::string> expected; };
    // Only the third field, the file system type, decides, and the device field may say anything.
    // The mount point is unescaped: \040 becomes a space and \134 a backslash.
    const Case cases[] = {
        {"v1 hierarchies mounted first",
         "tmpfs /sys/fs/cgroup tmpfs rw 0 0\n"
         "cgroup /sys/fs/cgroup/cpu cgroup rw,cpu 0 0\n"
         "cgroup /sys/fs/cgroup/memory cgroup rw,memory 0 0\n"
         "cgroup2 /sys/fs/cgroup/unified cgroup2 rw 0 0\n",
         "/sys/fs/cgroup/unified"},
        {"unified only", "cgroup2 /sys/fs/cgroup cgroup2 rw,nsdelegate 0 0\n", "/sys/fs/cgroup"},
        {"device name is free text", "none /mnt/cg cgroup2 rw 0 0\ncgroup2 /other cgroup2 rw 0 0\n", "/mnt/cg"},
        {"escaped mount point", "none /mnt/with\\040space\\134x cgroup2 rw 0 0\n", "/mnt/with space\\x"},
        {"v1 only", "cgroup /sys/fs/cgroup/cpu cgroup rw,cpu 0 0\n", std::nullopt},
        {"cgroup2 as device only", "cgroup2 /mnt/x tmpfs rw 0 0\n", std::nullopt},
        {"empty", "", std::nullopt},
    };
    const qnova_test::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, LinuxSysUtils{}.getSysCgroupMountPoint(dir.write("mounts", c.mounts)));
    }
}

TEST(LinuxSysUtilsTest, UnreadableMountsGiveNothingAndSaySo) {
    const qnova_test::TempDir dir;
    testing::internal::CaptureStderr();
    EXPECT_EQ(std::nullopt, LinuxSysUtils{}.getSysCgroupMountPoint(dir.file("missing")));
    // A missing file yields nothing and writes a message containing "Failed to open" to standard
    // error.
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("Failed to open"));
}

TEST(LinuxSysUtilsTest, ValidStringIsPrintableAsciiOrNul) {
    struct Case { std::string text; bool valid; };
    // Every byte must be printable ASCII from space to tilde, or NUL. Tab, DEL and any byte from
    // 0x80 up, UTF-8 included, are refused, and the empty string passes.
    const Case cases[] = {
        {"", true},
        {"ls -la /tmp", true},
        {std::string("a\0b", 3), true},
        {"~", true},
        {"tab\there", false},
        {"\x7f", false},
        {"\x80", false},
        {"caf\xc3\xa9", false},
        {"\xff", false},
    };
    LinuxSysUtils utils;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.valid, utils.isValidString(c.text));
    }
}

}  // namespace
