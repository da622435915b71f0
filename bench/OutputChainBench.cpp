// The audit service's shipped output on long command lines: one multiplex of
// a "socket" exporter (the datagram, cut to fit) and a "logging" exporter (the
// whole event, stamped), as the default configuration builds it, handed
// batches of events with 64 arguments of 4,095 bytes. A receiving socket
// holds the port; it is never read, so datagrams past its buffer are dropped,
// which costs the sender nothing more.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchEvents.h"
#include "bench/LoopbackPort.h"
#include "runtime/HeapPolicy.h"
#include "transport/Logger.h"
#include "transport/LoggingEventExporter.h"
#include "transport/MultiplexEventExporter.h"
#include "transport/QnovaStore.h"
#include "transport/UDPSocketEventExporter.h"

namespace {

void BM_OutputChain_LongCommandLines(benchmark::State& state) {
    if (state.range(1) != 0) {
        setHeapPolicy();
    }
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("qnova-bench-chain." + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    {
        const int port = qnova_bench::freeLoopbackPort();
        const auto senders = std::make_shared<UDPSocketSenders>(std::set<int>{port});
        const UDPSocket receiver(port, true, senders, std::size_t{32} << 20);
        QnovaStore store{"8.11.0", "1.0.0", "bench-host", "10.0.0.7", "qnova-bench"};
        // Rotating at 1 GB and keeping one file: the folder never holds more.
        MultiplexEventExporter chain({std::make_shared<UDPSocketEventExporter>(port, senders),
                                      std::make_shared<LoggingEventExporter>(
                                          std::make_shared<Logger>(1 << 20, 1, folder.string(), "json"), store)});
        senders->complete();
        const std::vector<dto::EventDto> batch(static_cast<std::size_t>(state.range(0)),
                                               qnova_bench::largeProcessEvent(64, 4095));
        for (auto _ : state) {
            chain.exportData(batch);
        }
        state.SetItemsProcessed(state.iterations() * state.range(0));
    }
    std::filesystem::remove_all(folder);
}

}  // namespace

// The allocator's defaults first, then the agent's heap policy (which stays
// set for the rest of the program, so it runs last).
BENCHMARK(BM_OutputChain_LongCommandLines)
    ->Args({4, 0})
    ->Args({4, 1})
    ->ArgNames({"events", "heap_policy"})
    ->MeasureProcessCPUTime()
    ->UseRealTime();
