#include "runtime/HeapPolicy.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Blocks the size of a long command line's document, each followed by a small
// block that stays, so that freeing them leaves free heap inside the heap,
// where the allocator does not give it back by itself.
class Burst {
public:
    explicit Burst(std::size_t bytes) {
        const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
        for (std::size_t held = 0; held < bytes; held += BLOCK) {
            m_blocks.emplace_back(new char[BLOCK]);
            std::memset(m_blocks.back().get(), 1, BLOCK);  // resident, as a written document is
            m_fences.emplace_back(new char[64]);
            // The whole pages inside the block: the allocator writes its
            // bookkeeping at a free block's ends, which stay resident.
            const auto start = reinterpret_cast<std::uintptr_t>(m_blocks.back().get());
            const std::uintptr_t first = (start + page - 1) / page * page + page;
            const std::uintptr_t end = (start + BLOCK) / page * page - page;
            m_pages.push_back({reinterpret_cast<void*>(first), end - first});
        }
    }
    void release() { m_blocks.clear(); }

    // The share of the burst's pages resident in memory, whether its blocks
    // are held or freed: the kernel's word on these pages alone, whatever
    // else the process allocates or frees meanwhile. A range the allocator
    // has unmapped counts as given back.
    double residentShare() const {
        const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        std::size_t resident = 0;
        std::size_t total = 0;
        for (const auto& [start, length] : m_pages) {
            std::vector<unsigned char> states(length / page);
            total += states.size();
            if (::mincore(start, length, states.data()) == 0) {
                resident += static_cast<std::size_t>(
                    std::count_if(states.begin(), states.end(), [](unsigned char state) { return (state & 1) != 0; }));
            }
        }
        return total == 0 ? 0.0 : static_cast<double>(resident) / static_cast<double>(total);
    }

private:
    static constexpr std::size_t BLOCK = std::size_t{256} << 10;
    std::vector<std::unique_ptr<char[]>> m_blocks;
    std::vector<std::unique_ptr<char[]>> m_fences;
    std::vector<std::pair<void*, std::size_t>> m_pages;
};

// Calls the policy as service loops do, every 10 ms, for `duration` or until
// `done` holds.
void passes(std::chrono::milliseconds duration, const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end && !done()) {
        giveBackFreeHeap();
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
    }
}

}  // namespace

// Giving heap back mid-burst stalls every thread that allocates, the ring's
// reader included, and the next batch faults it all in again; after the
// burst the agent must shrink back.
TEST(HeapPolicyTest, FreeHeapGoesBackOnceTheBurstHasSettledNotBefore) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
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
    ASSERT_GT(freed.residentShare(), 0.9);

    // More heap in use than free: a burst in progress. Every check in this
    // time must leave the freed pages where they are.
    passes(std::chrono::milliseconds{1500}, [&] { return freed.residentShare() < 0.9; });
    EXPECT_GT(freed.residentShare(), 0.9);

    // The burst is over: most of the heap is free, and goes back after a
    // second of checks (bounded loosely).
    inUse.release();
    ASSERT_LT(::mallinfo2().fordblks, KEPT_FREE_HEAP_BUSY_BYTES);
    const auto givenBack = [&] { return freed.residentShare() < 0.1 && inUse.residentShare() < 0.1; };
    passes(std::chrono::milliseconds{30000}, givenBack);
    EXPECT_LT(freed.residentShare(), 0.1);
    EXPECT_LT(inUse.residentShare(), 0.1);
#endif
}
