// Event documents: one event written as the exporters write it and read back
// as the listeners read it, per core. Each figure has a _Reference twin in
// the same run: the same work through a JSON value (the record to a JSON
// value to text, text to a JSON value to the record), the way every hop
// went before the codec, and still the way the codec's output is checked.

#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "bench/BenchEvents.h"
#include "dto/EventReader.h"
#include "dto/EventWriter.h"
#include "qnova/lib/utils/JsonReader.h"

namespace {

std::string writeCodec(const dto::EventDto& event) {
    return dto::EventWriter::compact(event);
}

std::string writeReference(const dto::EventDto& event) {
    return dto::EventWriter::dump(nlohmann::json(event));
}

// Into a fresh record, as the UDP listener reads each datagram.
dto::EventDto readCodec(const std::string& text) {
    dto::EventDto event;
    dto::EventReader::read(text, event);
    return event;
}

dto::EventDto readReference(const std::string& text) {
    return qnova_lib::JsonReader::parse(text).get<dto::EventDto>();
}

using Write = std::string (*)(const dto::EventDto&);
using Read = dto::EventDto (*)(const std::string&);

void roundTrip(benchmark::State& state, const dto::EventDto& event, Write write, Read read) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = write(event);
        dto::EventDto back = read(text);
        benchmark::DoNotOptimize(back);
        bytes = text.size();
    }
    if (writeReference(readReference(write(event))) != writeReference(event)) {
        state.SkipWithError("the event did not survive its document");
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["document_bytes"] = static_cast<double>(bytes);
}

void writeOnly(benchmark::State& state, const dto::EventDto& event, Write write) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = write(event);
        benchmark::DoNotOptimize(text.data());
        bytes = text.size();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void readOnly(benchmark::State& state, const dto::EventDto& event, Read read) {
    const std::string text = writeReference(event);
    for (auto _ : state) {
        benchmark::DoNotOptimize(read(text));
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

const dto::EventDto& typical() {
    static const dto::EventDto event = qnova_bench::typicalProcessEvent();
    return event;
}

const dto::EventDto& large() {
    static const dto::EventDto event = qnova_bench::largeProcessEvent(64, 4096);
    return event;
}

void BM_EventDocument_Typical(benchmark::State& state) { roundTrip(state, typical(), writeCodec, readCodec); }
void BM_EventDocument_Typical_Reference(benchmark::State& state) {
    roundTrip(state, typical(), writeReference, readReference);
}
void BM_EventDocument_Large(benchmark::State& state) { roundTrip(state, large(), writeCodec, readCodec); }
void BM_EventDocument_Large_Reference(benchmark::State& state) {
    roundTrip(state, large(), writeReference, readReference);
}

// Write only and read only, to see which half dominates.
void BM_EventDocument_WriteTypical(benchmark::State& state) { writeOnly(state, typical(), writeCodec); }
void BM_EventDocument_WriteTypical_Reference(benchmark::State& state) { writeOnly(state, typical(), writeReference); }
void BM_EventDocument_ReadTypical(benchmark::State& state) { readOnly(state, typical(), readCodec); }
void BM_EventDocument_ReadTypical_Reference(benchmark::State& state) { readOnly(state, typical(), readReference); }
void BM_EventDocument_WriteLarge(benchmark::State& state) { writeOnly(state, large(), writeCodec); }
void BM_EventDocument_WriteLarge_Reference(benchmark::State& state) { writeOnly(state, large(), writeReference); }
void BM_EventDocument_ReadLarge(benchmark::State& state) { readOnly(state, large(), readCodec); }
void BM_EventDocument_ReadLarge_Reference(benchmark::State& state) { readOnly(state, large(), readReference); }

}  // namespace

BENCHMARK(BM_EventDocument_Typical);
BENCHMARK(BM_EventDocument_Typical_Reference);
BENCHMARK(BM_EventDocument_Large);
BENCHMARK(BM_EventDocument_Large_Reference);
BENCHMARK(BM_EventDocument_WriteTypical);
BENCHMARK(BM_EventDocument_WriteTypical_Reference);
BENCHMARK(BM_EventDocument_ReadTypical);
BENCHMARK(BM_EventDocument_ReadTypical_Reference);
BENCHMARK(BM_EventDocument_WriteLarge);
BENCHMARK(BM_EventDocument_WriteLarge_Reference);
BENCHMARK(BM_EventDocument_ReadLarge);
BENCHMARK(BM_EventDocument_ReadLarge_Reference);
