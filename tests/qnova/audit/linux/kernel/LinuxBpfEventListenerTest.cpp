/*
 * Tests LinuxBpfEventListener against a manager that only hands over a ring buffer. One test
 * breaks the ring's epoll descriptor and expects getLogs to throw rather than return an empty
 * batch. The other expects construction to refuse a manager without a ring, and also a null
 * manager. RingOnlyManager gives up its ring through releaseRingBufferPtr, reports no events and
 * reports zero batch bytes.
 */
#include "qnova/audit/linux/LinuxBpfEventListener.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "qnova/lib/utils/UniqueFd.h"
#include "tests/qnova/audit/linux/kernel/KernelSandbox.h"

namespace {

using qnova_audit::ILinuxBpfManager;
using qnova_audit::LinuxBpfEventListener;
using qnova_audit::RingBufferPtr;
using namespace qnova_test;

// Record callback that accepts every record; no record is ever written to this ring.
int ignoreRecord(void*, void*, std::size_t) {
    return 0;
}

// A manager over a ring of its own, so a test can break the consumer.
class RingOnlyManager : public ILinuxBpfManager {
public:
    explicit RingOnlyManager(RingBufferPtr ring) : m_ring(std::move(ring)) {}
    RingBufferPtr releaseRingBufferPtr() override { return std::move(m_ring); }
    std::vector<dto::EventDto> getEvents() override { return {}; }
    std::size_t batchBytes() const override { return 0; }

private:
    RingBufferPtr m_ring;
};

class LinuxBpfEventListenerTest : public KernelTest {};

TEST_F(LinuxBpfEventListenerTest, BrokenConsumerIsAnErrorNotAnEmptyBatch) {
    // A one-page ring of 4096 bytes, since a BPF ring buffer's size must be a page-multiple power
    // of two.
    const qnova_lib::UniqueFd map(bpf_map_create(BPF_MAP_TYPE_RINGBUF, "qnova_test", 0, 0, 4096, nullptr));
    ASSERT_TRUE(map);
    RingBufferPtr ring(ring_buffer__new(map.get(), &ignoreRecord, nullptr, nullptr));
    ASSERT_TRUE(ring);
    // The consumer's epoll descriptor now names a file that is no epoll
    // instance; libbpf still owns (and later closes) the descriptor number.
    const qnova_lib::UniqueFd devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    // dup2 replaces the file behind the descriptor number in place, so the ring keeps using the
    // same number.
    ASSERT_NE(-1, ::dup2(devNull.get(), ring_buffer__epoll_fd(ring.get())));

    LinuxBpfEventListener listener(std::make_unique<RingOnlyManager>(std::move(ring)), 0);
    try {
        listener.getLogs();
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        // rfind at position 0 checks that the message begins with this prefix.
        EXPECT_EQ(0, std::string(e.what()).rfind("failed to poll the ring buffer", 0)) << e.what();
    }
}

TEST(LinuxBpfEventListenerWithoutKernelTest, RefusesAManagerWithoutConsumer) {
    EXPECT_THROW(LinuxBpfEventListener(std::make_unique<RingOnlyManager>(nullptr)), std::invalid_argument);
    EXPECT_THROW(LinuxBpfEventListener(nullptr), std::invalid_argument);
}

}  // namespace
