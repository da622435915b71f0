// The event log's check, once per batch, that its current file is still the
// one under its name (moved or removed files are opened anew), beside the
// cost of writing the batch it guards. The log lives in a fresh folder under
// the temporary directory.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "transport/Logger.h"
#include "transport/OutputFolder.h"

namespace {

// A typical event line is about 1 KB of compact JSON.
const std::string LINE(1000, 'x');

std::filesystem::path freshFolder(const char* name) {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / (std::string(name) + "." + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    return folder;
}

void BM_OutputFile_IsStillNamed(benchmark::State& state) {
    const std::filesystem::path folder = freshFolder("qnova-bench-still-named");
    {
        const transport_io::OutputFolder output(folder.string());
        const std::string name = "event_logging.json";
        const qnova_lib::UniqueFd fd = output.openForAppend(name, output.file(name));
        for (auto _ : state) {
            benchmark::DoNotOptimize(output.isStillNamed(name, fd.get()));
        }
    }
    std::filesystem::remove_all(folder);
}

// writeLines of a batch of `range(0)` lines, the check included.
void BM_Logger_WriteBatch(benchmark::State& state) {
    const std::filesystem::path folder = freshFolder("qnova-bench-logger");
    {
        // Rotating at 64 MB keeps the folder small; a rename per 64 MB is
        // lost in the writes.
        Logger logger(65536, 1, folder.string(), "json");
        const std::vector<std::string> batch(static_cast<std::size_t>(state.range(0)), LINE);
        for (auto _ : state) {
            logger.writeLines(batch);
        }
        state.SetItemsProcessed(state.iterations() * state.range(0));
    }
    std::filesystem::remove_all(folder);
}

}  // namespace

BENCHMARK(BM_OutputFile_IsStillNamed);
BENCHMARK(BM_Logger_WriteBatch)->Arg(1)->Arg(16)->Arg(256)->ArgName("lines");
