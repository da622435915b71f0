/*
 * Tests reading memory figures from a meminfo file: usage as the share of MemTotal not in
 * MemAvailable, and the total converted from kB. Bad input throws, checked through errorOf's
 * message, and the last test compares this host's total with sysinfo.
 */
#include "qnova/system/LinuxMemory.h"

#include <sys/sysinfo.h>

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "tests/qnova/system/SystemTestSupport.h"
#include "tests/support/TempDir.h"

using system_test::errorOf;

TEST(LinuxMemoryTest, UsageAndTotalFromMeminfo) {
    qnova_test::TempDir dir;
    const LinuxMemory memory(dir.write("meminfo",
                                       "MemTotal:       16384000 kB\n"
                                       "MemFree:         1000000 kB\n"
                                       "MemAvailable:    4096000 kB\n"
                                       "Buffers:          100000 kB\n"));
    // Usage is 1 - 4096000/16384000 = 0.75; total is 16384000 kB / 1048576 = 15.625, so the total
    // is reported in GiB.
    EXPECT_DOUBLE_EQ(memory.getMemoryUsage(), 0.75);
    EXPECT_DOUBLE_EQ(memory.getTotalMemory(), 15.625);
}

TEST(LinuxMemoryTest, MeminfoWithoutUsableValuesIsAnError) {
    struct Case {
        const char* name;
        const char* meminfo;  // nullptr: no file
        const char* usageError;
        const char* totalError;
    };
    const char* const corrupted = "Corrupted /proc/meminfo";
    // The total needs only MemTotal, so it succeeds where just MemAvailable is missing or bad, and
    // even at a zero total, which usage refuses to divide by.
    const Case cases[] = {
        {"missing file", nullptr, "Failed to open /proc/meminfo", "Failed to open /proc/meminfo"},
        {"empty", "", corrupted, corrupted},
        {"no MemAvailable", "MemTotal: 16384000 kB\nMemFree: 100 kB\n", corrupted, "no error"},
        {"no MemTotal", "MemFree: 100 kB\nMemAvailable: 4096000 kB\n", corrupted, corrupted},
        {"zero total", "MemTotal: 0 kB\nMemAvailable: 0 kB\n", corrupted, "no error"},
        {"total not a number", "MemTotal: lots kB\nMemAvailable: 4096000 kB\n", corrupted, corrupted},
        {"available not a number", "MemTotal: 16384000 kB\nMemAvailable: kB\n", corrupted, "no error"},
    };
    qnova_test::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LinuxMemory memory(c.meminfo ? dir.write("meminfo", c.meminfo) : dir.file("absent"));
        EXPECT_EQ(errorOf([&] { memory.getMemoryUsage(); }), c.usageError);
        EXPECT_EQ(errorOf([&] { memory.getTotalMemory(); }), c.totalError);
    }
}

TEST(LinuxMemoryTest, ReadsThisHostsTotalAsTheKernelReportsIt) {
    struct sysinfo info {};
    ASSERT_EQ(::sysinfo(&info), 0);
    // sysinfo counts memory in units of mem_unit bytes; dividing by 1024 gives kB, the unit
    // meminfo uses.
    const double kilobytes = static_cast<double>(info.totalram) * info.mem_unit / 1024.0;
    const LinuxMemory memory;
    EXPECT_DOUBLE_EQ(memory.getTotalMemory(), kilobytes / 1048576.0);
    const double usage = memory.getMemoryUsage();
    EXPECT_GT(usage, 0.0);
    EXPECT_LT(usage, 1.0);
}
