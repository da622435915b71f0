#pragma once
// Loads and attaches the kernel probes (process object on its tracepoints,
// network object on the cgroup v2 root), opens the consumer of the shared
// ring buffer and turns its records into events. One per process and one per
// pinned ring: a second one is refused. Built on the start-up thread; the
// record callback and getEvents run on the audit thread only.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "qnova/audit/linux/ILinuxBpfManager.h"
#include "qnova/lib/utils/UniqueFd.h"

struct BpfProcCreation_bpf;
struct BpfNetConnection_bpf;
struct bpf_link;
struct bpf_map;
struct bpf_object;

namespace qnova_audit {

// The generated skeleton functions of each object type.
template <typename T>
struct BpfObjectTraits;
template <>
struct BpfObjectTraits<BpfProcCreation_bpf> {
    static BpfProcCreation_bpf* open();
    static bpf_object* object(BpfProcCreation_bpf* skeleton) noexcept;
    static int load(BpfProcCreation_bpf* skeleton);
    static void destroy(BpfProcCreation_bpf* skeleton) noexcept;
};
template <>
struct BpfObjectTraits<BpfNetConnection_bpf> {
    static BpfNetConnection_bpf* open();
    static bpf_object* object(BpfNetConnection_bpf* skeleton) noexcept;
    static int load(BpfNetConnection_bpf* skeleton);
    static void destroy(BpfNetConnection_bpf* skeleton) noexcept;
};

// Destroying a skeleton detaches its links and releases its programs and maps
// (a pinned map stays in the BPF file system).
template <typename T>
struct BpfObjectDeleter {
    void operator()(T* object) const noexcept {
        if (object != nullptr) {
            BpfObjectTraits<T>::destroy(object);
        }
    }
};

// The load step of every object: runs `open`, which gives the opened object
// (null on failure, errno saying why), unpins the maps of another layout, then
// runs `load` (0 or a negative error). On failure std::runtime_error "failed
// to open and load the BPF program." followed by the reason, the program the
// kernel refused (or the object), the kernel release and the last lines of
// what libbpf said, the verifier's log among them: the agent ends on it, so
// nothing of it may wait in the reporter. A map pinned by an earlier agent
// that no longer matches its declaration here is unpinned first, with a
// report, so that an upgrade never keeps the agent from starting.
void loadBpfObject(const std::function<bpf_object*()>& open, const std::function<int()>& load);

// Opens and loads one object through loadBpfObject.
template <typename T>
std::unique_ptr<T, BpfObjectDeleter<T>> createBpfObject() {
    std::unique_ptr<T, BpfObjectDeleter<T>> skeleton;
    loadBpfObject(
        [&]() -> bpf_object* {
            skeleton.reset(BpfObjectTraits<T>::open());
            return skeleton ? BpfObjectTraits<T>::object(skeleton.get()) : nullptr;
        },
        [&] { return BpfObjectTraits<T>::load(skeleton.get()); });
    return skeleton;
}

// Detaching a cgroup link removes the program from the cgroup.
struct BpfLinkDeleter {
    void operator()(bpf_link* link) const noexcept;
};
using BpfLinkPtr = std::unique_ptr<bpf_link, BpfLinkDeleter>;

class LinuxBpfManager : public ILinuxBpfManager {
public:
    // libbpf's default pin directory: the shared ring buffer is pinned there as
    // "buffer", and the single-instance lock is taken on it.
    static constexpr const char* PIN_DIRECTORY = "/sys/fs/bpf";
    // Records consumed per poll at most, so a sustained stream cannot keep
    // one poll from returning.
    static constexpr std::size_t MAX_BATCH_RECORDS = 4096;
    // Ring bytes consumed per poll at most. Every exporter holds a batch's
    // documents (and the event log a copy of them) until the batch is out, so
    // records of long command lines must end a batch long before the record
    // count does: 4,096 records of 64 arguments of 4 KB would be a gigabyte.
    // Typical records (a few hundred bytes) never reach it.
    static constexpr std::size_t MAX_BATCH_BYTES = std::size_t{1} << 20;

    // Loads and attaches everything; std::runtime_error naming what failed.
    LinuxBpfManager();
    ~LinuxBpfManager() override;
    LinuxBpfManager(const LinuxBpfManager&) = delete;
    LinuxBpfManager& operator=(const LinuxBpfManager&) = delete;

    RingBufferPtr releaseRingBufferPtr() override;
    std::vector<dto::EventDto> getEvents() override;
    std::size_t batchBytes() const override { return m_batchBytes; }

    // Records dropped because they were malformed or their processor failed.
    std::uint64_t droppedRecords() const { return m_droppedRecords; }
    // Records the probes could not write since this manager loaded, because
    // the ring was full (the reader fell behind): process records, and
    // sockets whose record no later packet has written yet. Read from the
    // kernel now. std::runtime_error when the count cannot be read.
    std::uint64_t lostRecords();
    // Exec records since this manager loaded whose executable or parent
    // executable holds a stand-in (the exec's own text, the file's bare name)
    // because its path could not be walked in the kernel. std::runtime_error
    // when the count cannot be read.
    std::uint64_t pathFallbacks();
    // Exec records since this manager loaded that carry fewer argument bytes
    // than their slots hold because the ring was filling (ARGS_SHED).
    // std::runtime_error when the count cannot be read.
    std::uint64_t shedRecords();

    // SIGINT and SIGTERM end the process at once with the signal number as its
    // exit status, without running static destructors under running threads.
    static void signalHandler(int signum);
    // The ring-buffer sample callback; `ctx` is the manager. Never throws.
    static int EventCallbackHandler(void* ctx, void* data, std::size_t size) noexcept;

private:
    // Clears the one-per-process claim when the manager goes, even if its
    // constructor throws.
    struct InstanceClaim {
        InstanceClaim();
        ~InstanceClaim();
        InstanceClaim(const InstanceClaim&) = delete;
        InstanceClaim& operator=(const InstanceClaim&) = delete;
    };

    void loadBpfPrograms();
    void onRecord(const void* data, std::size_t size);
    std::uint64_t readLostRecordCount();
    // Reports the lost records, as a total, when their count grew.
    void reportLostRecords();
    // Sums the one per-CPU slot of a count of the process object (the pinned
    // count of lost records among them).
    std::uint64_t sumPerCpu(bpf_map* map, const char* what);
    // Reports the path fallbacks and the shed records, each as a total, when
    // its count grew.
    void reportObjectCounts();

    static std::atomic<bool> s_instanceExists;

    // Members in acquisition order; they are released in reverse.
    InstanceClaim m_claim;
    qnova_lib::UniqueFd m_pinDirectoryLock;
    std::unique_ptr<BpfProcCreation_bpf, BpfObjectDeleter<BpfProcCreation_bpf>> m_processCreationObj;
    std::unique_ptr<BpfNetConnection_bpf, BpfObjectDeleter<BpfNetConnection_bpf>> m_networkConnectionObj;
    std::vector<BpfLinkPtr> m_cgroupLinks;
    RingBufferPtr m_ringBuffer;
    std::vector<dto::EventDto> m_events;
    std::size_t m_batchRecords = 0;
    std::size_t m_batchBytes = 0;
    std::uint64_t m_droppedRecords = 0;
    bpf_map* m_lostRecordsMap = nullptr;  // owned by the process object
    // The pinned count outlives agents: what an earlier one left, read before
    // the probes attach, so that none of this agent's losses is left out.
    std::uint64_t m_lostAtLoad = 0;
    std::uint64_t m_lostReported = 0;  // since load
    std::vector<std::uint64_t> m_perCpu;  // one count's slots, as sumPerCpu reads them
    std::uint64_t m_fallbacksReported = 0;
    std::uint64_t m_shedReported = 0;
};

}  // namespace qnova_audit
