// Sigma matching: the replayed process mix through applyRule against every
// rule of the shipped Linux rule set that loads (about a hundred), and against
// its first 1 and 10 process rules, to show how the cost grows with the rules.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "bench/BenchEvents.h"
#include "qnova/sigma/Sigma.h"

namespace {

std::filesystem::path ruleRoot() {
    if (const char* dir = std::getenv("QNOVA_SIGMA_RULES")) {
        return dir;
    }
    return std::filesystem::path(QNOVA_SOURCE_DIR) / "tests/data/sigma-linux";
}

// Every rule that loads, process rules first, each folder in name order; a rule
// the loader refuses is left out as the agent would refuse it.
const std::vector<qnova_sigma::Sigma>& loadableRules() {
    static const std::vector<qnova_sigma::Sigma> rules = [] {
        std::vector<qnova_sigma::Sigma> loaded;
        for (const char* category : {"process_creation", "network_connection"}) {
            std::vector<std::filesystem::path> files;
            for (const auto& entry : std::filesystem::directory_iterator(ruleRoot() / category)) {
                if (entry.is_regular_file()) {
                    files.push_back(entry.path());
                }
            }
            std::sort(files.begin(), files.end());
            for (const auto& file : files) {
                try {
                    loaded.emplace_back(YAML::LoadFile(file.string()));
                } catch (const std::exception&) {
                }
            }
        }
        return loaded;
    }();
    return rules;
}

void BM_Sigma_ApplyRule(benchmark::State& state) {
    const auto& all = loadableRules();
    const std::size_t count = state.range(0) == 0 ? all.size() : static_cast<std::size_t>(state.range(0));
    if (count > all.size()) {
        state.SkipWithError("not enough loadable rules");
        return;
    }
    const std::vector<qnova_sigma::Sigma> rules(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(count));
    const std::vector<dto::EventDto> mix = qnova_bench::processMix();
    std::size_t matches = 0;
    std::size_t failures = 0;
    for (auto _ : state) {
        for (const dto::EventDto& event : mix) {
            for (const qnova_sigma::Sigma& rule : rules) {
                // As the Sigma service does: a rule that cannot be tested does not match.
                try {
                    matches += rule.applyRule(event) ? 1 : 0;
                } catch (const std::exception&) {
                    ++failures;
                }
            }
        }
    }
    const double events = static_cast<double>(state.iterations() * mix.size());
    state.SetItemsProcessed(static_cast<std::int64_t>(events));
    state.counters["rules"] = static_cast<double>(count);
    state.counters["matches_per_event"] = static_cast<double>(matches) / events;
    state.counters["untestable_per_event"] = static_cast<double>(failures) / events;
}

}  // namespace

BENCHMARK(BM_Sigma_ApplyRule)->Arg(1)->Arg(10)->Arg(0)->ArgName("rules");
