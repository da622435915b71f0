#include "qnova/prov/ProcessTable.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <gtest/gtest.h>

// Allocation failures on demand, for this test executable: the table's
// allocations cannot be made to fail any other way.
namespace {
thread_local long t_allocationsBeforeFailure = -1;  // below 0: never fail
}  // namespace

void* operator new(std::size_t size) {
    if (t_allocationsBeforeFailure == 0) {
        throw std::bad_alloc();
    }
    if (t_allocationsBeforeFailure > 0) {
        --t_allocationsBeforeFailure;
    }
    if (void* memory = std::malloc(size == 0 ? 1 : size)) {
        return memory;
    }
    throw std::bad_alloc();
}
// The nothrow form too, as the standard's own does through the throwing one:
// otherwise a library's nothrow allocation (the JSON reader's parser) would
// come from the sanitizer's allocator and go back through free() below.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return ::operator new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }

namespace {

using qnova_prov::ProcessTable;

// The `allowed` allocations after this, on this thread, succeed; the next one fails.
class FailingAllocations {
public:
    explicit FailingAllocations(long allowed) { t_allocationsBeforeFailure = allowed; }
    ~FailingAllocations() { t_allocationsBeforeFailure = -1; }
    FailingAllocations(const FailingAllocations&) = delete;
    FailingAllocations& operator=(const FailingAllocations&) = delete;
};

// Names too long to sit inside the string object: their bytes count.
EventNode node(std::uint32_t pid, std::uint32_t parentPid) {
    return EventNode{pid, "/usr/lib/a-program-with-a-long-path-" + std::to_string(pid), parentPid,
                     "/usr/lib/a-program-with-a-long-path-" + std::to_string(parentPid), nullptr, 1};
}

// Every allocation of an insert failing in turn: a failed insert leaves the
// count and the entries as they were, until one gets through.
TEST(ProcessTableTest, AnInsertThatCannotAllocateChangesNothing) {
    struct Case {
        const char* name;
        std::uint32_t pid;  // 2 is already stored: replaced, not added
    };
    const Case cases[] = {{"a new pid", 3}, {"a pid already stored", 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessTable table(16, std::size_t{1} << 20);
        table.insert(node(1, 0), nullptr);
        table.insert(node(2, 1), table.find(1));
        bool inserted = false;
        long failures = 0;
        for (long allowed = 0; !inserted && allowed < 32; ++allowed) {
            SCOPED_TRACE("allocations allowed: " + std::to_string(allowed));
            const std::size_t bytes = table.bytes();
            const std::size_t size = table.size();
            EventNode added = node(c.pid, 1);
            added.executable += "-replacement";
            ProcessTable::NodePtr parent = table.find(1);
            try {
                const FailingAllocations failing(allowed);
                table.insert(std::move(added), std::move(parent));
                inserted = true;
            } catch (const std::bad_alloc&) {
                ++failures;
                EXPECT_EQ(bytes, table.bytes());
                EXPECT_EQ(size, table.size());
                // What was stored under the pid is still there, whole.
                const ProcessTable::NodePtr kept = table.find(2);
                ASSERT_NE(nullptr, kept);
                EXPECT_EQ(node(2, 1).executable, kept->executable);
                ASSERT_NE(nullptr, kept->parent);
                EXPECT_EQ(1u, kept->parent->pid);
                EXPECT_EQ(2u, kept->depth);
            }
        }
        ASSERT_TRUE(inserted);
        // The string's copy alone allocates: the first attempt at least failed.
        EXPECT_GT(failures, 0);
        EXPECT_EQ(c.pid == 3 ? 3u : 2u, table.size());
        ASSERT_NE(nullptr, table.find(c.pid));
        EXPECT_EQ(node(c.pid, 1).executable + "-replacement", table.find(c.pid)->executable);
        EXPECT_EQ(2u, table.find(c.pid)->depth);
    }
}

// A node handed out by the table may be released after the table is gone;
// its release must not write into what was the table.
TEST(ProcessTableTest, ANodeReleasedAfterItsTableLeavesItsMemoryAlone) {
    alignas(ProcessTable) unsigned char storage[sizeof(ProcessTable)];
    auto* table = new (storage) ProcessTable(4, std::size_t{1} << 20);
    ProcessTable::NodePtr kept = table->insert(node(1, 0), nullptr);
    table->~ProcessTable();
    constexpr unsigned char MARK = 0xA5;
    std::memset(storage, MARK, sizeof storage);
    kept.reset();
    EXPECT_TRUE(std::all_of(std::begin(storage), std::end(storage), [](unsigned char b) { return b == MARK; }));
}

}  // namespace
