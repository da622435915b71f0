// Aggregation and provenance process(): events per second per core on the
// batches the default configuration feeds them (raw process creations and
// network connections from the audit service), and the heap they hold after
// 10^6 distinct processes.

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench/BenchEvents.h"
#include "config/Config.h"
#include "qnova/agg/AggregationApp.h"
#include "qnova/prov/ProvenanceService.h"
#include "transport/UDPSocketSenders.h"

// The table of the agent's UDP senders that start-up would make, shared by
// the tests here: each uses ports of its own.
static const std::shared_ptr<UDPSocketSenders> SENDERS = std::make_shared<UDPSocketSenders>();

namespace {

constexpr std::size_t BATCH = 1000;
constexpr std::size_t DISTINCT_PROCESSES = 1000000;

double heapMegabytes() {
    const struct mallinfo2 info = ::mallinfo2();
    return static_cast<double>(info.uordblks + info.hblkhd) / (1024.0 * 1024.0);
}

// The aggregation service as the agent builds it from the default
// configuration's section (window of 10 s unless told otherwise); its file
// transports are never used, since process() is called directly.
std::unique_ptr<qnova_agg::AggregationService> aggregationService(double windowSeconds = 10.0) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("qnova-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    config::Config section;
    section.serviceType = config::Config::ServiceType::AGGREGATION;
    section.listenerConfig = config::ListenerConfig{"file_overwrite", config::FileOverwriteConfig{(dir / "in.json").string()}};
    section.exporterConfig = config::ExporterConfig{"file_overwrite", config::FileOverwriteConfig{(dir / "out.json").string()}};
    section.addAdditionalConfig("timer_time_seconds", windowSeconds);
    auto service = qnova_agg::initAggregationApp(section, SENDERS);
    std::filesystem::remove_all(dir);
    return service;
}

// A host's process tree: systemd (1) starts sshd (900), which starts 16 login
// shells (901..916); every process is a child of a shell or, one in four, of
// the process just before it (make -> c++ -> cc1plus), so chains are a few
// levels deep as on a host.
constexpr std::uint32_t SHELLS = 16;
constexpr std::uint32_t FIRST_SHELL = 901;

std::uint32_t parentOf(std::uint32_t pid) {
    return pid % 4 == 0 ? pid - 1 : FIRST_SHELL + pid % SHELLS;
}

// The creation events of systemd's children, sshd and the shells, in order.
std::vector<dto::EventDto> sessionRoots() {
    std::vector<dto::EventDto> roots;
    roots.push_back(qnova_bench::typicalProcessEvent(900, 1));
    for (std::uint32_t shell = 0; shell < SHELLS; ++shell) {
        roots.push_back(qnova_bench::typicalProcessEvent(FIRST_SHELL + shell, 900));
    }
    return roots;
}

// Four process creations for every network connection; the processes replay
// the command mix (so keys repeat as on a real host), the connections cycle
// through 300 flows and belong to recent processes.
std::vector<std::vector<dto::EventDto>> replayBatches(std::size_t batches) {
    const std::vector<dto::EventDto> mix = qnova_bench::processMix();
    std::vector<std::vector<dto::EventDto>> out(batches);
    std::uint32_t pid = 30000;
    for (auto& batch : out) {
        batch.reserve(BATCH);
        for (std::size_t i = 0; i < BATCH; ++i, ++pid) {
            if (i % 5 == 4) {
                batch.push_back(qnova_bench::networkEvent(static_cast<std::int32_t>(pid - 3), pid % 300));
            } else {
                dto::EventDto event = mix[pid % mix.size()];
                auto& process = std::get<ProcessCreationDto::ProcessCreation>(event.payload);
                process.pid = pid;
                process.parentPid = parentOf(pid);
                batch.push_back(std::move(event));
            }
        }
    }
    return out;
}

template <typename Service>
void runBatches(benchmark::State& state, Service& service) {
    service.process(sessionRoots());
    const auto batches = replayBatches(64);
    std::size_t next = 0;
    std::size_t produced = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<dto::EventDto> batch = batches[next++ % batches.size()];
        state.ResumeTiming();
        produced += service.process(std::move(batch)).size();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * BATCH));
    state.counters["out_per_in"] = static_cast<double>(produced) / static_cast<double>(state.iterations() * BATCH);
}

void BM_Aggregation_Process(benchmark::State& state) {
    auto service = aggregationService();
    runBatches(state, *service);
}

void BM_Provenance_Process(benchmark::State& state) {
    qnova_prov::ProvenanceService service(nullptr, nullptr);
    runBatches(state, service);
}

// A distinct process each: another pid and, for aggregation, other arguments.
dto::EventDto distinctProcess(std::uint32_t i) {
    const std::uint32_t pid = 100000 + i;
    dto::EventDto event = qnova_bench::typicalProcessEvent(pid, parentOf(pid));
    std::get<ProcessCreationDto::ProcessCreation>(event.payload).args.push_back(std::to_string(i));
    return event;
}

template <typename Service>
void distinctProcesses(benchmark::State& state, Service& service, double heapBefore) {
    service.process(sessionRoots());
    double heapAtCap = 0;
    for (std::uint32_t sent = 0; sent < DISTINCT_PROCESSES;) {
        std::vector<dto::EventDto> batch;
        batch.reserve(BATCH);
        for (std::size_t i = 0; i < BATCH; ++i, ++sent) {
            batch.push_back(distinctProcess(sent));
        }
        benchmark::DoNotOptimize(service.process(std::move(batch)));
        if (sent == qnova_prov::ProvenanceService::MAX_PROCESSES / BATCH * BATCH) {
            heapAtCap = heapMegabytes() - heapBefore;
        }
    }
    state.counters["heap_MB_after_262k"] = heapAtCap;
    state.counters["heap_MB_after_1M"] = heapMegabytes() - heapBefore;
}

void BM_Provenance_Memory1M(benchmark::State& state) {
    for (auto _ : state) {
        const double before = heapMegabytes();
        qnova_prov::ProvenanceService service(nullptr, nullptr);
        distinctProcesses(state, service, before);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * DISTINCT_PROCESSES));
}

// All within one window (an hour here, so the figure does not depend on the
// machine's speed): the aggregation maps have no cap of their own, only the
// window's end empties them.
void BM_Aggregation_Memory1M(benchmark::State& state) {
    for (auto _ : state) {
        const double before = heapMegabytes();
        auto service = aggregationService(3600.0);
        distinctProcesses(state, *service, before);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * DISTINCT_PROCESSES));
}

}  // namespace

BENCHMARK(BM_Aggregation_Process);
BENCHMARK(BM_Provenance_Process);
BENCHMARK(BM_Aggregation_Memory1M)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Provenance_Memory1M)->Iterations(1)->Unit(benchmark::kMillisecond);
