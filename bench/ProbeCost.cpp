// CPU the exec probe spends per exec, by the depth of the started program's
// path. Loads each given process-probe object in turn (as the agent does: one
// scratch entry per CPU, the ring drained by a reader thread), starts
// <processes> short processes one after another from a shallow path
// (/usr/bin/true) and from a deep one (a copy of it 20 path components deep),
// and reads the kernel's run statistics of the exec program (needs
// kernel.bpf_stats_enabled=1). Objects and paths alternate within each round,
// so the machine's noise falls on all of them alike. One line per run:
//   round=<r> object=<i> path=<shallow|deep> runs=<probe runs> probe_ns=<ns per run> exec_us=<wall per process>
// `runs` above <processes> counts the other execs of the host in that window;
// they are in probe_ns too.
//
// usage: qnova-probecost <processes> <rounds> <BpfProcCreation.bpf.o>...
// Run it in a private mount namespace with a BPF file system of its own
// (bench/probe-cost.sh does): the objects pin the shared ring by name.

#include <bpf/libbpf.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/ProbeObject.h"

extern char** environ;

namespace {

// Wall seconds to start `processes` runs of `program`, one after another.
double runProcesses(const std::string& program, long processes) {
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < processes; ++i) {
        std::string path = program, tag = "qnova-probecost-" + std::to_string(i);
        char* argv[] = {path.data(), tag.data(), nullptr};
        pid_t child = 0;
        int status = 0;
        if (::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, environ) != 0 ||
            ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            throw std::runtime_error("failed to run " + program);
        }
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A copy of /usr/bin/true 20 path components deep: /tmp/<top>, 17 folders
// and the file.
std::string deepProgram(const std::filesystem::path& top) {
    std::filesystem::path dir = top;
    for (int i = 0; i < 17; ++i) {
        dir /= "d" + std::to_string(i);
    }
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file("/usr/bin/true", dir / "true");
    return (dir / "true").string();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: qnova-probecost <processes> <rounds> <BpfProcCreation.bpf.o>...\n");
        return 2;
    }
    const long processes = std::strtol(argv[1], nullptr, 10);
    const int rounds = std::atoi(argv[2]);
    const std::vector<std::string> objects(argv + 3, argv + argc);
    libbpf_set_print([](libbpf_print_level level, const char* format, va_list args) {
        return level == LIBBPF_WARN ? std::vfprintf(stderr, format, args) : 0;
    });
    char top[] = "/tmp/qnova-probecost.XXXXXX";
    if (::mkdtemp(top) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    try {
        const std::pair<const char*, std::string> paths[] = {{"shallow", "/usr/bin/true"},
                                                            {"deep", deepProgram(top)}};
        for (int round = 0; round < rounds; ++round) {
            for (std::size_t object = 0; object < objects.size(); ++object) {
                // One scratch entry per CPU, as the agent sizes it.
                const qnova_bench::ProbeObject probe(
                    objects[object],
                    [](bpf_object* loaded) {
                        bpf_map* scratch = bpf_object__find_map_by_name(loaded, "process_scratch");
                        return scratch != nullptr &&
                               bpf_map__set_max_entries(scratch,
                                                        static_cast<__u32>(libbpf_num_possible_cpus())) == 0;
                    },
                    [](bpf_program* program) { return bpf_program__attach(program); });
                for (const auto& [name, program] : paths) {
                    const qnova_bench::RunStats before = probe.stats("bpf_prog");
                    const double seconds = runProcesses(program, processes);
                    const qnova_bench::RunStats after = probe.stats("bpf_prog");
                    const unsigned long long runs = after.runs - before.runs;
                    std::printf("round=%d object=%zu path=%s runs=%llu probe_ns=%.0f exec_us=%.1f\n", round, object,
                                name, runs, runs == 0 ? 0.0 : static_cast<double>(after.ns - before.ns) / runs,
                                seconds * 1e6 / static_cast<double>(processes));
                    std::fflush(stdout);
                }
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qnova-probecost: %s\n", e.what());
        std::filesystem::remove_all(top);
        return 1;
    }
    std::filesystem::remove_all(top);
    return 0;
}
