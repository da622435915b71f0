#include "runtime/HeapPolicy.h"

#include <malloc.h>

#include <atomic>
#include <chrono>

namespace {

using Clock = std::chrono::steady_clock;

// Larger blocks (a whole batch's vector, say) still come straight from the
// kernel and go back when freed: they are rare, and kept free they would
// count against the bound at once.
constexpr int MAPPED_BLOCK_BYTES = 4 << 20;
// Looking takes every arena's lock too, so it is rationed.
constexpr Clock::duration FREE_HEAP_CHECK = std::chrono::milliseconds{100};

// The free heap must outweigh the heap in use at this many checks in a row
// (a second): mid-burst it does so only for a moment, between batches.
constexpr int SETTLED_CHECKS = 10;

std::atomic<Clock::rep> nextCheck{0};
// Touched only by the thread that won the check, but by different threads
// from one check to the next.
std::atomic<int> settledChecks{0};

}  // namespace

bool setHeapPolicy() {
    // Each call fixes its bound for good: the allocator no longer moves it
    // as blocks come and go.
    const bool mapped = ::mallopt(M_MMAP_THRESHOLD, MAPPED_BLOCK_BYTES) == 1;
    const bool kept = ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(KEPT_FREE_HEAP_BYTES)) == 1;
    return mapped && kept;
}

void giveBackFreeHeap() {
    const Clock::rep now = Clock::now().time_since_epoch().count();
    Clock::rep due = nextCheck.load(std::memory_order_relaxed);
    // One service looks per period; the others go on with their passes.
    if (now < due ||
        !nextCheck.compare_exchange_strong(due, now + FREE_HEAP_CHECK.count(), std::memory_order_relaxed)) {
        return;
    }
    const struct mallinfo2 heap = ::mallinfo2();
    const bool settled = heap.fordblks > KEPT_FREE_HEAP_BYTES && heap.fordblks > heap.uordblks;
    const int inRow = settled ? settledChecks.load(std::memory_order_relaxed) + 1 : 0;
    settledChecks.store(inRow, std::memory_order_relaxed);
    if (heap.fordblks > KEPT_FREE_HEAP_BUSY_BYTES || inRow >= SETTLED_CHECKS) {
        ::malloc_trim(0);
        settledChecks.store(0, std::memory_order_relaxed);
    }
}
