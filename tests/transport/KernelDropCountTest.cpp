#include "transport/KernelDropCount.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace {

constexpr std::uint64_t WRAP = std::uint64_t{1} << 32;

// Each reading in arrival order, with the true total once it is taken: a
// stamp that lags the counter already read says nothing new.
struct Reading {
    std::uint32_t counter;
    std::uint64_t total;
};

struct Case {
    const char* name;
    std::vector<Reading> readings;
};

}  // namespace

TEST(KernelDropCountTest, TotalIsTheTrueCountWhateverOrderReadingsComeIn) {
    const Case cases[] = {
        {"readings in order", {{0, 0}, {3, 3}, {10, 10}}},
        {"repeats", {{4, 4}, {4, 4}, {4, 4}, {5, 5}}},
        // The socket's counter said 645, then a datagram queued when it was
        // 300 was read: taken as a drop, that stamp once gave 4294967645.
        {"a stale stamp after the counter", {{300, 300}, {645, 645}, {300, 645}, {301, 645}, {646, 646}}},
        {"stale stamps in a row", {{100, 100}, {50, 100}, {60, 100}, {99, 100}, {100, 100}, {101, 101}}},
        // The counter runs past 2^32 - 1 to 0 and on; stale stamps from
        // before the wrap come after it.
        {"a real 32-bit wrap",
         {{0x7fffffffu, 0x7fffffffu},
          {0xfffffff0u, 0xfffffff0u},
          {0xffffffe0u, 0xfffffff0u},
          {0x00000005u, WRAP + 5},
          {0xffffffffu, WRAP + 5},
          {0x00000005u, WRAP + 5},
          {0x00000010u, WRAP + 16}}},
        {"two wraps",
         {{0x40000000u, 0x40000000u},
          {0x80000000u, 0x80000000u},
          {0xc0000000u, 0xc0000000u},
          {0x00000000u, WRAP},
          {0x40000000u, WRAP + 0x40000000u},
          {0x80000000u, WRAP + 0x80000000u},
          {0xc0000000u, WRAP + 0xc0000000u},
          {0x00000001u, 2 * WRAP + 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KernelDropCount drops;
        std::uint64_t before = 0;
        for (std::size_t i = 0; i < c.readings.size(); ++i) {
            SCOPED_TRACE("reading " + std::to_string(i) + ": " + std::to_string(c.readings[i].counter));
            const bool grew = drops.note(c.readings[i].counter);
            EXPECT_EQ(drops.total(), c.readings[i].total);
            EXPECT_EQ(grew, drops.total() > before);
            before = drops.total();
        }
    }
}
