#include "runtime/HeapPolicy.h"

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::size_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t total = 0;
    std::size_t resident = 0;
    statm >> total >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Blocks the size of a long command line's document, each followed by a small
// block that stays, so that freeing them leaves free heap inside the heap,
// where the allocator does not give it back by itself.
class Burst {
public:
    explicit Burst(std::size_t bytes) {
        for (std::size_t held = 0; held < bytes; held += BLOCK) {
            m_blocks.emplace_back(new char[BLOCK]);
            std::memset(m_blocks.back().get(), 1, BLOCK);  // resident, as a written document is
            m_fences.emplace_back(new char[64]);
        }
    }
    void release() { m_blocks.clear(); }

private:
    static constexpr std::size_t BLOCK = std::size_t{256} << 10;
    std::vector<std::unique_ptr<char[]>> m_blocks;
    std::vector<std::unique_ptr<char[]>> m_fences;
};

// Calls the policy as service loops do, every 10 ms, for `duration` or until
// the resident size falls below `enough`, and returns the lowest seen.
std::size_t passes(std::chrono::milliseconds duration, std::size_t enough = 0) {
    std::size_t lowest = residentBytes();
    const auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end && lowest >= enough) {
        giveBackFreeHeap();
        lowest = std::min(lowest, residentBytes());
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
    }
    return lowest;
}

}  // namespace

// Giving heap back mid-burst stalls every thread that allocates, the ring's
// reader included, and the next batch faults it all in again; after the
// burst the agent must shrink back.
TEST(HeapPolicyTest, FreeHeapGoesBackOnceTheBurstHasSettledNotBefore) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator has no heap of its own to give back";
#else
    ASSERT_TRUE(setHeapPolicy());
    constexpr std::size_t MiB = std::size_t{1} << 20;
    // Below the bound that is given back at any time, so only the rule for
    // a settled burst can give it back.
    Burst inUse(48 * MiB);
    Burst freed(40 * MiB);
    freed.release();
    ASSERT_GT(::mallinfo2().fordblks, KEPT_FREE_HEAP_BYTES);
    const std::size_t before = residentBytes();

    // More heap in use than free: a burst in progress.
    EXPECT_GT(passes(std::chrono::milliseconds{1500}) + 16 * MiB, before);

    // The burst is over: most of the heap is free, and goes back after a
    // second of checks (bounded loosely).
    inUse.release();
    ASSERT_LT(::mallinfo2().fordblks, KEPT_FREE_HEAP_BUSY_BYTES);
    EXPECT_LT(passes(std::chrono::milliseconds{10000}, before - 64 * MiB) + 64 * MiB, before);
#endif
}
