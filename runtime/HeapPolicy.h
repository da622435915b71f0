#pragma once
// How the agent's heap is kept, process-wide. A burst's events are freed once
// their pass is over, but the allocator would keep their pages for good: a
// flood of a few seconds would leave the agent hundreds of megabytes larger
// for the rest of its run, so free heap is given back once the burst is over.
// Giving it back is not free: the allocator locks each thread's arena in turn
// and returns its free pages one range at a time, which, done while events
// flowed, stalled the thread that drains the kernel's ring for up to a
// quarter of a second and cost it records; and every page given back is
// faulted in again by the next burst. And the allocator itself keeps the
// blocks of a long command line's document (hundreds of kilobytes) instead
// of handing each to the kernel when it is freed and faulting it in again.

#include <cstddef>

// Free heap the allocator may keep after a burst.
inline constexpr std::size_t KEPT_FREE_HEAP_BYTES = std::size_t{32} << 20;
// Free heap the allocator may keep at any time.
inline constexpr std::size_t KEPT_FREE_HEAP_BUSY_BYTES = std::size_t{128} << 20;

// Sets the allocator's own bounds to match: blocks below 4 MiB come from the
// heap, and free heap is kept up to KEPT_FREE_HEAP_BYTES at the top of each
// arena. Called once at start-up, before any service thread runs; returns
// whether the allocator took both settings.
bool setHeapPolicy();

// Called by the service loops after each pass, all but the one that drains
// the kernel's ring (IService's housekeeping). Looks at the heap at most
// every 100 ms for the whole process, and gives free heap back when there
// has been more than KEPT_FREE_HEAP_BYTES of it, outweighing the heap in use,
// at every look for a second (a burst's batches are gone: while events flow,
// what is freed is soon used again), or more than KEPT_FREE_HEAP_BUSY_BYTES
// at any look. Thread-safe.
void giveBackFreeHeap();
