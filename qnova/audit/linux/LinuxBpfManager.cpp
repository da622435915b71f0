#include "qnova/audit/linux/LinuxBpfManager.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "qnova/audit/linux/NetworkConnectionProcessor.h"
#include "qnova/audit/linux/ProcessCreationProcessor.h"
#include "qnova/audit/linux/bpf/BpfNetConnection.skel.h"
#include "qnova/audit/linux/bpf/BpfProcCreation.skel.h"
#include "qnova/audit/linux/qnovaEventFactory.h"
#include "qnova/lib/utils/Diagnostics.h"
#include "qnova/lib/utils/LinuxSysUtils.h"

namespace qnova_audit {

void RingBufferDeleter::operator()(ring_buffer* rb) const noexcept {
    ring_buffer__free(rb);
}

void BpfLinkDeleter::operator()(bpf_link* link) const noexcept {
    bpf_link__destroy(link);
}

BpfProcCreation_bpf* BpfObjectTraits<BpfProcCreation_bpf>::open() {
    return BpfProcCreation_bpf__open();
}
bpf_object* BpfObjectTraits<BpfProcCreation_bpf>::object(BpfProcCreation_bpf* skeleton) noexcept {
    return skeleton->obj;
}
int BpfObjectTraits<BpfProcCreation_bpf>::load(BpfProcCreation_bpf* skeleton) {
    // One scratch entry per CPU that can run the exec probe.
    const int cpus = libbpf_num_possible_cpus();
    if (cpus <= 0) {
        return cpus < 0 ? cpus : -EINVAL;
    }
    if (const int error = bpf_map__set_max_entries(skeleton->maps.process_scratch, static_cast<__u32>(cpus));
        error != 0) {
        return error;
    }
    return BpfProcCreation_bpf__load(skeleton);
}
void BpfObjectTraits<BpfProcCreation_bpf>::destroy(BpfProcCreation_bpf* skeleton) noexcept {
    BpfProcCreation_bpf__destroy(skeleton);
}
BpfNetConnection_bpf* BpfObjectTraits<BpfNetConnection_bpf>::open() {
    return BpfNetConnection_bpf__open();
}
bpf_object* BpfObjectTraits<BpfNetConnection_bpf>::object(BpfNetConnection_bpf* skeleton) noexcept {
    return skeleton->obj;
}
int BpfObjectTraits<BpfNetConnection_bpf>::load(BpfNetConnection_bpf* skeleton) {
    return BpfNetConnection_bpf__load(skeleton);
}
void BpfObjectTraits<BpfNetConnection_bpf>::destroy(BpfNetConnection_bpf* skeleton) noexcept {
    BpfNetConnection_bpf__destroy(skeleton);
}

namespace {


std::string reason(int error) {
    return std::error_code(error, std::generic_category()).message();
}

// What libbpf says while the loading thread opens and loads an object; null
// otherwise. libbpf's print callback has no context of its own.
thread_local std::vector<std::string>* t_loadSaid = nullptr;

std::string withoutTrailingNewlines(std::string text) {
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

// libbpf speaks only on failures worth knowing (warnings); its info and debug
// chatter stays out of the agent's standard error. While an object loads,
// what it says is kept whole for loadBpfObject: the verifier's log comes as
// one message of up to megabytes, its reason at the end.
int printLibbpf(enum libbpf_print_level level, const char* format, va_list args) {
    if (level != LIBBPF_WARN) {
        return 0;
    }
    try {
        va_list copy;
        va_copy(copy, args);
        const int length = std::vsnprintf(nullptr, 0, format, copy);
        va_end(copy);
        if (length <= 0) {
            return 0;
        }
        std::string message(static_cast<std::size_t>(length) + 1, '\0');
        std::vsnprintf(message.data(), message.size(), format, args);
        message.resize(static_cast<std::size_t>(length));
        if (t_loadSaid != nullptr) {
            t_loadSaid->push_back(std::move(message));
        } else {
            qnova_lib::reporter().report("libbpf", withoutTrailingNewlines(std::move(message)));
        }
    } catch (...) {
        // Called from C: nothing may unwind through libbpf.
    }
    return 0;
}

bool hasFileSystem(const char* path, long magic) {
    struct statfs info {};
    return statfs(path, &info) == 0 && static_cast<long>(info.f_type) == magic;
}

// The ring buffer has one consumer position, so two readers would steal each
// other's records. The lock sits on the pin directory itself: whoever shares
// the pinned ring shares the lock, and a private BPF file system (a test in
// its own mount namespace) has its own. flock dies with the descriptor, so a
// killed agent never leaves a stale lock behind.
qnova_lib::UniqueFd lockPinDirectory() {
    if (!hasFileSystem(LinuxBpfManager::PIN_DIRECTORY, BPF_FS_MAGIC)) {
        throw std::runtime_error(std::string("the BPF file system is not mounted at the pin directory ") +
                                 LinuxBpfManager::PIN_DIRECTORY);
    }
    qnova_lib::UniqueFd fd(::open(LinuxBpfManager::PIN_DIRECTORY, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        throw std::runtime_error(std::string("failed to open the pin directory ") +
                                 LinuxBpfManager::PIN_DIRECTORY + ": " + reason(errno));
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            throw std::runtime_error(std::string("another agent already reads the ring buffer pinned in ") +
                                     LinuxBpfManager::PIN_DIRECTORY);
        }
        throw std::runtime_error(std::string("failed to lock the pin directory ") +
                                 LinuxBpfManager::PIN_DIRECTORY + ": " + reason(errno));
    }
    return fd;
}

// libbpf would refuse to reuse a pinned map whose type, sizes or flags differ
// from the declaration, and the agent would not start. Such a pin can only be
// an earlier agent's (the pin directory is locked): its unread records cannot
// be read by this one, so it is unpinned and the map is made anew.
void unpinIfIncompatible(bpf_map* map) {
    const char* path = bpf_map__pin_path(map);
    if (path == nullptr) {
        return;
    }
    const qnova_lib::UniqueFd pinned(bpf_obj_get(path));
    if (!pinned) {
        return;  // nothing pinned yet: the load creates it
    }
    bpf_map_info info{};
    __u32 length = sizeof info;
    const bool readable = bpf_obj_get_info_by_fd(pinned.get(), &info, &length) == 0;
    if (readable && info.type == static_cast<__u32>(bpf_map__type(map)) &&
        info.key_size == bpf_map__key_size(map) && info.value_size == bpf_map__value_size(map) &&
        info.max_entries == bpf_map__max_entries(map) && info.map_flags == bpf_map__map_flags(map)) {
        return;
    }
    if (::unlink(path) != 0) {
        throw std::runtime_error(std::string("failed to unpin the map of an earlier agent ") + path + ": " +
                                 reason(errno));
    }
    qnova_lib::reporter().report(std::string("bpf-pin ") + path,
                                 std::string("replaced the pinned map ") + path + " of another layout (" +
                                     (readable ? std::to_string(info.max_entries) + " entries of " +
                                                     std::to_string(info.value_size) + " bytes"
                                               : std::string("unreadable")) +
                                     "): what it held is lost");
}

// Lines of what libbpf said that a load failure quotes at most: the
// verifier ends its log with the refused instruction, the reason and its
// totals, after thousands of lines of the path that led there.
constexpr std::size_t LOAD_FAILURE_LINES = 12;

// The last `count` lines of `text` that are not empty.
std::vector<std::string_view> lastLines(std::string_view text, std::size_t count) {
    std::vector<std::string_view> lines;
    while (!text.empty() && lines.size() < count) {
        const std::size_t end = text.find_last_not_of('\n');
        if (end == std::string_view::npos) {
            break;
        }
        text = text.substr(0, end + 1);
        const std::size_t start = text.rfind('\n') + 1;  // npos + 1 == 0
        lines.push_back(text.substr(start));
        text = text.substr(0, start);
    }
    return {lines.rbegin(), lines.rend()};
}

// libbpf names the program the kernel refused: "libbpf: prog '<name>': BPF
// program load failed: <reason>".
std::string refusedProgram(const std::vector<std::string>& said) {
    static constexpr std::string_view PREFIX = "prog '";
    static constexpr std::string_view FAILED = "': BPF program load failed";
    for (const std::string& message : said) {
        const std::size_t end = message.find(FAILED);
        const std::size_t start = end == std::string::npos ? std::string::npos : message.rfind(PREFIX, end);
        if (start != std::string::npos) {
            return message.substr(start + PREFIX.size(), end - start - PREFIX.size());
        }
    }
    return {};
}

// The verifier's log as libbpf quotes it, or "" when the kernel gave none.
std::string_view verifierLog(const std::vector<std::string>& said) {
    static constexpr std::string_view BEGIN = "-- BEGIN PROG LOAD LOG --\n";
    static constexpr std::string_view END = "-- END PROG LOAD LOG --";
    for (auto message = said.rbegin(); message != said.rend(); ++message) {
        const std::size_t begin = message->find(BEGIN);
        if (begin != std::string::npos) {
            const std::string_view log = std::string_view(*message).substr(begin + BEGIN.size());
            return log.substr(0, log.rfind(END));
        }
    }
    return {};
}

std::string kernelRelease() {
    try {
        return LinuxSysUtils{}.getOsInfo().release;
    } catch (const std::exception&) {
        return "unknown";
    }
}

std::string describeLoadFailure(int error, bpf_object* object, const std::vector<std::string>& said) {
    std::string text = "failed to open and load the BPF program.";
    if (error != 0) {
        text += ": " + reason(error);
    }
    if (const std::string program = refusedProgram(said); !program.empty()) {
        text += "\nprogram: " + program;
    }
    if (object != nullptr) {
        text += std::string("\nobject: ") + bpf_object__name(object);
    }
    text += "\nkernel release: " + kernelRelease();
    std::string all;
    std::string_view quoted = verifierLog(said);
    if (!quoted.empty()) {
        text += "\nverifier log, last lines:";
    } else {
        for (const std::string& message : said) {
            all += message;
            all += '\n';
        }
        quoted = all;
        text += "\nlibbpf said, last lines:";
    }
    for (const std::string_view line : lastLines(quoted, LOAD_FAILURE_LINES)) {
        text += "\n  ";
        text += line;
    }
    return text;
}

void installSignalHandlers() {
    struct sigaction action {};
    action.sa_handler = &LinuxBpfManager::signalHandler;
    sigemptyset(&action.sa_mask);
    for (const int signum : {SIGINT, SIGTERM}) {
        if (::sigaction(signum, &action, nullptr) != 0) {
            throw std::runtime_error("failed to install the signal handlers.");
        }
    }
}

}  // namespace

void loadBpfObject(const std::function<bpf_object*()>& open, const std::function<int()>& load) {
    libbpf_set_print(&printLibbpf);
    std::vector<std::string> said;
    {
        // Ends on every way out, a throw included.
        struct Capture {
            explicit Capture(std::vector<std::string>* to) { t_loadSaid = to; }
            ~Capture() { t_loadSaid = nullptr; }
            Capture(const Capture&) = delete;
            Capture& operator=(const Capture&) = delete;
        } capture(&said);
        errno = 0;
        bpf_object* object = open();
        if (object == nullptr) {
            const int error = errno;
            throw std::runtime_error(describeLoadFailure(error, nullptr, said));
        }
        bpf_map* map = nullptr;
        bpf_object__for_each_map(map, object) {
            unpinIfIncompatible(map);
        }
        if (const int error = load(); error != 0) {
            throw std::runtime_error(describeLoadFailure(-error, object, said));
        }
    }
    // Warnings of a load that succeeded are reported like any other.
    for (std::string& message : said) {
        qnova_lib::reporter().report("libbpf", withoutTrailingNewlines(std::move(message)));
    }
}

std::atomic<bool> LinuxBpfManager::s_instanceExists{false};

LinuxBpfManager::InstanceClaim::InstanceClaim() {
    // The record callback and the signal handlers are process-wide.
    if (s_instanceExists.exchange(true)) {
        throw std::runtime_error("a LinuxBpfManager already exists in this process");
    }
}

LinuxBpfManager::InstanceClaim::~InstanceClaim() {
    s_instanceExists.store(false);
}

LinuxBpfManager::LinuxBpfManager() {
    loadBpfPrograms();
}

LinuxBpfManager::~LinuxBpfManager() = default;

void LinuxBpfManager::signalHandler(int signum) {
    // The agent blocks both signals and takes them on its start-up thread, so
    // this runs only where nobody does (a program that loads the probes alone).
    // _exit, not exit: exit would run static destructors while the service
    // threads still use what they destroy.
    _exit(signum);
}

void LinuxBpfManager::loadBpfPrograms() {
    installSignalHandlers();

    m_pinDirectoryLock = lockPinDirectory();

    // Loaded first, it creates and pins the shared ring buffer and the count
    // of lost records, or reuses the pins.
    m_processCreationObj = createBpfObject<BpfProcCreation_bpf>();
    const int cpus = libbpf_num_possible_cpus();
    if (cpus <= 0) {
        throw std::runtime_error("failed to count the possible CPUs: " + reason(-cpus));
    }
    m_perCpu.resize(static_cast<std::size_t>(cpus));
    m_lostRecordsMap = m_processCreationObj->maps.lost_records;
    // Before any probe attaches: a record lost from then on is this agent's.
    m_lostAtLoad = readLostRecordCount();
    if (const int error = BpfProcCreation_bpf__attach(m_processCreationObj.get()); error != 0) {
        throw std::runtime_error("failed to attach BPFTrace skeleton.: " + reason(-error));
    }
    m_networkConnectionObj = createBpfObject<BpfNetConnection_bpf>();
    // Attaches nothing: cgroup programs need a cgroup, below.
    if (const int error = BpfNetConnection_bpf__attach(m_networkConnectionObj.get()); error != 0) {
        throw std::runtime_error("failed to attach BPFTrace skeleton.: " + reason(-error));
    }

    const std::optional<std::string> cgroupPath = LinuxSysUtils{}.getSysCgroupMountPoint();
    if (!cgroupPath) {
        throw std::runtime_error("failed to get cgroup mount point");
    }
    const qnova_lib::UniqueFd cgroup(::open(cgroupPath->c_str(), O_RDONLY | O_CLOEXEC));
    if (!cgroup) {
        throw std::runtime_error("failed to open cgroup file descriptor.: " + *cgroupPath);
    }
    const struct {
        bpf_program* program;
        const char* error;
    } attachments[] = {
        {m_networkConnectionObj->progs.qnova_cgroup_skb_ingress, "failed to attach tc_ingress program to cgroup."},
        {m_networkConnectionObj->progs.qnova_cgroup_skb_egress, "failed to attach tc_egress program to cgroup."},
        {m_networkConnectionObj->progs.qnova_cgroup_sock_create, "failed to attach tc_create program to cgroup."},
    };
    for (const auto& attachment : attachments) {
        BpfLinkPtr link(bpf_program__attach_cgroup(attachment.program, cgroup.get()));
        if (!link) {
            throw std::runtime_error(std::string(attachment.error) + ": " + reason(errno));
        }
        m_cgroupLinks.push_back(std::move(link));
    }

    const int mapFd = bpf_map__fd(m_networkConnectionObj->maps.buffer);
    if (mapFd < 0) {
        throw std::runtime_error("failed to get the file descriptor for the ring buffer.");
    }
    m_ringBuffer.reset(ring_buffer__new(mapFd, &LinuxBpfManager::EventCallbackHandler, this, nullptr));
    if (!m_ringBuffer) {
        throw std::runtime_error("failed to create ring buffer.");
    }
}

std::uint64_t LinuxBpfManager::readLostRecordCount() {
    return sumPerCpu(m_lostRecordsMap, "lost records");
}

std::uint64_t LinuxBpfManager::lostRecords() {
    // A network loss is taken back on another CPU's slot than the one that
    // counted it, and the CPUs are read one after the other: a read between
    // the two can see the taking back alone, one below the baseline for a
    // moment. The sum is modular, so the difference is read as signed.
    const auto since = static_cast<std::int64_t>(readLostRecordCount() - m_lostAtLoad);
    return since < 0 ? 0 : static_cast<std::uint64_t>(since);
}

void LinuxBpfManager::reportLostRecords() {
    // Read after every batch, not on a timer: a record is lost only while
    // the ring is full, so a batch always follows the last loss, and the read
    // after it sees the final count. One lookup of a per-CPU counter per
    // batch is small beside the batch.
    try {
        const std::uint64_t lost = lostRecords();
        if (lost != m_lostReported) {
            m_lostReported = lost;
            // The total, not the growth: the reporter writes a key's latest
            // held-back line when its window ends, so the last line is exact.
            qnova_lib::reporter().report("bpf-ring-full", "the ring buffer was full: " + std::to_string(lost) +
                                                              " records lost since the agent started");
        }
    } catch (const std::exception& e) {
        // The events of this batch are unaffected and must still go out.
        qnova_lib::reporter().report("bpf-ring-count", e.what());
    }
}

std::uint64_t LinuxBpfManager::sumPerCpu(bpf_map* map, const char* what) {
    const std::uint32_t slot = 0;
    if (const int error = bpf_map__lookup_elem(map, &slot, sizeof slot, m_perCpu.data(),
                                               m_perCpu.size() * sizeof(std::uint64_t), 0);
        error != 0) {
        throw std::runtime_error(std::string("failed to read the count of ") + what + ": " + reason(-error));
    }
    return std::accumulate(m_perCpu.begin(), m_perCpu.end(), std::uint64_t{0});
}

std::uint64_t LinuxBpfManager::pathFallbacks() {
    return sumPerCpu(m_processCreationObj->maps.path_fallbacks, "executable paths not walked");
}

std::uint64_t LinuxBpfManager::shedRecords() {
    return sumPerCpu(m_processCreationObj->maps.args_shed, "records with their arguments shed");
}

void LinuxBpfManager::reportObjectCounts() {
    // After every batch, as for lost records: the record counted is in a
    // batch, so the read after it sees the final count. Each line gives the
    // total, as for lost records: a held-back line loses nothing.
    const struct {
        std::uint64_t (LinuxBpfManager::*read)();
        std::uint64_t* reported;
        const char* key;
        const char* before;
        const char* after;
    } counts[] = {
        {&LinuxBpfManager::pathFallbacks, &m_fallbacksReported, "bpf-path-fallback",
         "the path of an executable could not be walked, the exec's own text stands in: ",
         " paths since the agent started"},
        {&LinuxBpfManager::shedRecords, &m_shedReported, "bpf-ring-filling", "",
         " processes recorded with their arguments cut while the ring was filling, since the agent started"},
    };
    for (const auto& count : counts) {
        try {
            const std::uint64_t total = (this->*count.read)();
            if (total != *count.reported) {
                *count.reported = total;
                qnova_lib::reporter().report(count.key, count.before + std::to_string(total) + count.after);
            }
        } catch (const std::exception& e) {
            qnova_lib::reporter().report(std::string(count.key) + "-count", e.what());
        }
    }
}

RingBufferPtr LinuxBpfManager::releaseRingBufferPtr() {
    return std::move(m_ringBuffer);
}

std::vector<dto::EventDto> LinuxBpfManager::getEvents() {
    reportLostRecords();
    reportObjectCounts();
    m_batchRecords = 0;
    m_batchBytes = 0;
    return std::exchange(m_events, {});
}

int LinuxBpfManager::EventCallbackHandler(void* ctx, void* data, std::size_t size) noexcept {
    auto* self = static_cast<LinuxBpfManager*>(ctx);
    ++self->m_batchRecords;
    self->m_batchBytes += size;
    // Nothing may unwind through libbpf's C frames: a record that cannot
    // become an event costs that record only.
    try {
        try {
            self->onRecord(data, size);
        } catch (const std::exception& e) {
            ++self->m_droppedRecords;
            qnova_lib::reporter().report("bpf-record", std::string("ring-buffer record dropped: ") + e.what());
        } catch (...) {
            ++self->m_droppedRecords;
            qnova_lib::reporter().report("bpf-record", "ring-buffer record dropped: unknown exception");
        }
    } catch (...) {
        // The report itself failed; the record is already counted.
    }
    return self->m_batchRecords >= MAX_BATCH_RECORDS || self->m_batchBytes >= MAX_BATCH_BYTES ? BATCH_FULL : 0;
}

void LinuxBpfManager::onRecord(const void* data, std::size_t size) {
    std::uint32_t kind = 0;
    if (size < sizeof kind) {
        throw std::invalid_argument("record of " + std::to_string(size) + " bytes has no kind");
    }
    std::memcpy(&kind, data, sizeof kind);
    switch (kind) {
    case TYPE_PROCESS_CREATION:
        m_events.push_back(
            qnovaEventFactory{}.createEventFromVoid<ProcessCreationProcessor, ProcessRecordView>(data, size));
        break;
    case TYPE_NETWORK_CONNECTION:
        m_events.push_back(
            qnovaEventFactory{}.createEventFromVoid<NetworkConnectionProcessor, NetworkConnectionMap>(data, size));
        break;
    case TYPE_PROCESS_CREATION_FIXED:
    case TYPE_PROCESS_CREATION_UNMARKED:
        throw std::invalid_argument("process record of an earlier agent's layout (" + std::to_string(size) +
                                    " bytes)");
    default:
        throw std::invalid_argument("record of unknown kind " + std::to_string(kind));
    }
}

}  // namespace qnova_audit
