/*
 * Tests reading CPU counters from a stat file and core counts from a cpuinfo file, both passed as
 * paths so the tests can write their own. The first cpu line's counters become a pair of total and
 * work jiffies, and usage is the growth of work over the growth of total between two samples.
 * Failures surface as exceptions whose messages errorOf returns. The last test reads this host's
 * real files.
 */
#include "qnova/system/LinuxCpu.h"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "tests/qnova/system/SystemTestSupport.h"
#include "tests/support/TempDir.h"

using system_test::errorOf;

TEST(LinuxCpuTest, SumsTheCountersOfTheCpuLineWithGuestTimeOnce) {
    struct Case {
        const char* name;
        std::string stat;
        std::uint64_t total, work;
    };
    // Total sums the first eight counters and leaves out guest and guest_nice; work is user + nice
    // + system. Ten values: 4705+150+1120+16250+520+30+45+0 = 22820, work 4705+150+1120 = 5975.
    // Guest columns: 300+20+100+500 = 920, work 420. Columns past the tenth, even one beyond 64
    // bits, are never read.
    const Case cases[] = {
        {"ten values", "cpu  4705 150 1120 16250 520 30 45 0 0 0\ncpu0 1 2 3 4\n", 22820, 5975},
        {"fewer values", "cpu  1 2 3 4\n", 10, 6},
        // Long uptimes on many cores pass the 32-bit range.
        {"64-bit counters", "cpu  5000000000 0 5000000000 10000000000 0 0 0 0 0 0\n", 20000000000ULL,
         10000000000ULL},
        // guest and guest_nice are already inside user and nice.
        {"guest columns", "cpu  300 20 100 500 0 0 0 0 200 10\n", 920, 420},
        {"values beyond ten", "cpu  1 1 1 1 1 1 1 1 1 1 99999999999999999999999 garbage\n", 8, 3},
    };
    qnova_test::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LinuxCpu cpu(dir.write("stat", c.stat));
        EXPECT_EQ(cpu.getJiffies(), LinuxCpu::Jiffies(c.total, c.work));
    }
}

TEST(LinuxCpuTest, RefusesAStatFileWithoutAReadableCpuLine) {
    struct Case {
        const char* name;
        const char* stat;  // nullptr: no file
        const char* error;
    };
    // A valid line starts with "cpu" and a space; cpu0, a tab, a non-number, a minus sign or a
    // value above 2^64 - 1 all give the read error.
    const Case cases[] = {
        {"missing file", nullptr, "Failed to open /proc/stat"},
        {"empty file", "", "Failed to read cpu usage"},
        {"per-cpu line first", "cpu0 1 2 3 4\n", "Failed to read cpu usage"},
        {"interrupt line first", "intr 12 3 4\n", "Failed to read cpu usage"},
        {"no blank after cpu", "cpu\t1 2 3\n", "Failed to read cpu usage"},
        {"not a number", "cpu  1 2 x 4\n", "Failed to read cpu usage"},
        {"negative", "cpu  1 -2 3 4\n", "Failed to read cpu usage"},
        {"beyond 64 bits", "cpu  1 99999999999999999999 3 4\n", "Failed to read cpu usage"},
    };
    qnova_test::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // dir.file names a path that is never written, which is how the missing-file case arises.
        const LinuxCpu cpu(c.stat ? dir.write("stat", c.stat) : dir.file("absent"));
        EXPECT_EQ(errorOf([&] { cpu.getJiffies(); }), c.error);
    }
}

TEST(LinuxCpuTest, UsageIsWorkOverTotalAndZeroWhenTheTotalStood) {
    struct Case {
        LinuxCpu::Jiffies first, second;
        double usage;
    };
    // usage = (work growth) / (total growth): (6225-5975)/(23820-22820) = 250/1000 = 0.25.
    // Unchanged totals give 0 even when work moved, samples in reverse order still give 0.25, and
    // 100/400 = 0.25 holds past 32 bits.
    const Case cases[] = {
        {{22820, 5975}, {23820, 6225}, 0.25},
        {{22820, 5975}, {22820, 5975}, 0.0},
        {{100, 50}, {100, 60}, 0.0},  // work moved without the total: no share to give
        {{23820, 6225}, {22820, 5975}, 0.25},
        {{10000000000ULL, 0}, {10000000400ULL, 100}, 0.25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.first) + " -> " + ::testing::PrintToString(c.second));
        EXPECT_DOUBLE_EQ(LinuxCpu::usageBetween(c.first, c.second), c.usage);
    }
}

TEST(LinuxCpuTest, UsageBetweenTwoStatSamplesCountsEachTickOnce) {
    struct Case {
        const char* name;
        const char* first;
        const char* second;
        double usage;
    };
    // No guests: work grows 200+50 = 250 and total 250+750 = 1000, so 0.25. Guest ticks already
    // sit inside user, so fully busy grows user and total by 400 each, 1.0; half busy grows nice
    // 200 and idle 200, 200/400 = 0.5.
    const Case cases[] = {
        {"no guests", "cpu  4705 150 1120 16250 520 30 45 0 0 0\n", "cpu  4905 150 1170 17000 520 30 45 0 0 0\n",
         0.25},
        // Every tick spent running a guest: user and guest rise together.
        {"fully busy with guests", "cpu  1000 0 100 5000 0 0 0 0 800 0\n", "cpu  1400 0 100 5000 0 0 0 0 1200 0\n",
         1.0},
        {"half busy with niced guests", "cpu  1000 500 100 5000 0 0 0 0 0 300\n",
         "cpu  1000 700 100 5200 0 0 0 0 0 500\n", 0.5},
    };
    qnova_test::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LinuxCpu before(dir.write("first", c.first));
        const LinuxCpu after(dir.write("second", c.second));
        EXPECT_DOUBLE_EQ(LinuxCpu::usageBetween(before.getJiffies(), after.getJiffies()), c.usage);
    }
}

TEST(LinuxCpuTest, CoresComeFromTheFirstCpuCoresLineElseFromTheProcessors) {
    struct Case {
        const char* name;
        const char* cpuinfo;
        unsigned int cores;
    };
    // The first "cpu cores" line wins even when a later one differs; without one, the count is the
    // number of "processor" lines, and neither gives 0.
    const Case cases[] = {
        {"cpu cores", "processor\t: 0\ncpu cores\t: 4\nprocessor\t: 1\ncpu cores\t: 4\n", 4},
        {"first line counts", "cpu cores\t: 4\ncpu cores\t: 8\n", 4},
        // Architectures without the line end the search at the end of the file.
        {"processors only", "processor\t: 0\nBogoMIPS\t: 48.00\n\nprocessor\t: 1\n\nprocessor\t: 2\n", 3},
        {"neither", "model name\t: something\n", 0},
        {"empty", "", 0},
    };
    qnova_test::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LinuxCpu cpu(dir.file("stat"), dir.write("cpuinfo", c.cpuinfo));
        EXPECT_EQ(cpu.getCpuPhysicalCores(), c.cores);
    }
    // A missing or unparsable cpuinfo throws; the stat path is never opened for a core count.
    EXPECT_EQ(errorOf([&] { LinuxCpu(dir.file("stat"), dir.file("absent")).getCpuPhysicalCores(); }),
              "Failed to open /proc/cpuinfo");
    EXPECT_EQ(errorOf([&] { LinuxCpu(dir.file("stat"), dir.write("bad", "cpu cores\t: many\n")).getCpuPhysicalCores(); }),
              "Failed to read cpu cores");
}

// On a live host total is positive, work never exceeds total, and getCpuUsage stays within 0 to 1.
TEST(LinuxCpuTest, ReadsThisHost) {
    const LinuxCpu cpu;
    const LinuxCpu::Jiffies jiffies = cpu.getJiffies();
    EXPECT_GT(jiffies.first, 0U);
    EXPECT_LE(jiffies.second, jiffies.first);
    EXPECT_GE(cpu.getCpuPhysicalCores(), 1U);
    const double usage = cpu.getCpuUsage();
    EXPECT_GE(usage, 0.0);
    EXPECT_LE(usage, 1.0);
}
