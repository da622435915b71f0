// Event documents: one event written as the exporters write it and read back
// as the listeners read it, per core.

#include <benchmark/benchmark.h>

#include <string>

#include "bench/BenchEvents.h"
#include "dto/EventWriter.h"
#include "qnova/lib/utils/JsonReader.h"

namespace {

void roundTrip(benchmark::State& state, const dto::EventDto& event) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = dto::EventWriter::compact(event);
        dto::EventDto back = qnova_lib::JsonReader::parse(text).get<dto::EventDto>();
        benchmark::DoNotOptimize(back);
        bytes = text.size();
    }
    if (dto::EventWriter::compact(event) != dto::EventWriter::compact(
            qnova_lib::JsonReader::parse(dto::EventWriter::compact(event)).get<dto::EventDto>())) {
        state.SkipWithError("the event did not survive its document");
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["document_bytes"] = static_cast<double>(bytes);
}

void BM_EventDocument_Typical(benchmark::State& state) { roundTrip(state, qnova_bench::typicalProcessEvent()); }
void BM_EventDocument_Large(benchmark::State& state) { roundTrip(state, qnova_bench::largeProcessEvent(64, 4096)); }

// Write only and read only, to see which half dominates.
void BM_EventDocument_WriteTypical(benchmark::State& state) {
    const dto::EventDto event = qnova_bench::typicalProcessEvent();
    for (auto _ : state) {
        benchmark::DoNotOptimize(dto::EventWriter::compact(event));
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_EventDocument_ReadTypical(benchmark::State& state) {
    const std::string text = dto::EventWriter::compact(qnova_bench::typicalProcessEvent());
    for (auto _ : state) {
        benchmark::DoNotOptimize(qnova_lib::JsonReader::parse(text).get<dto::EventDto>());
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_EventDocument_Typical);
BENCHMARK(BM_EventDocument_Large);
BENCHMARK(BM_EventDocument_WriteTypical);
BENCHMARK(BM_EventDocument_ReadTypical);
