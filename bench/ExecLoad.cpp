// Exec workload of the kernel-capture benchmark: starts N short processes with
// arguments, sequentially from one worker or spread over several workers, as
// fast as the machine allows, and prints one line of figures:
//   processes=<N> workers=<W> failed=<F> seconds=<wall> cpu_seconds=<children's user+sys>
// Every process runs `program` (default /bin/true) with the arguments
//   <marker>-<worker>-<index> --alpha beta gamma
// so a capture can be counted by its marker afterwards.

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

// Runs one worker's share; returns the number of processes that failed to start or exit 0.
int runWorker(const std::string& program, const std::string& marker, int worker, long count) {
    int failed = 0;
    for (long i = 0; i < count; ++i) {
        std::string tag = marker + "-" + std::to_string(worker) + "-" + std::to_string(i);
        std::string alpha = "--alpha", beta = "beta", gamma = "gamma";
        std::string path = program;
        char* argv[] = {path.data(), tag.data(), alpha.data(), beta.data(), gamma.data(), nullptr};
        pid_t child = 0;
        if (::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, environ) != 0) {
            ++failed;
            continue;
        }
        int status = 0;
        while (::waitpid(child, &status, 0) < 0) {
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            ++failed;
        }
    }
    return failed;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: qnova-execload <processes> <workers> <marker> [program]\n");
        return 2;
    }
    const long processes = std::strtol(argv[1], nullptr, 10);
    const int workers = std::atoi(argv[2]);
    const std::string marker = argv[3];
    const std::string program = argc > 4 ? argv[4] : "/bin/true";
    if (processes <= 0 || workers <= 0) {
        std::fprintf(stderr, "qnova-execload: processes and workers must be positive\n");
        return 2;
    }

    const auto start = std::chrono::steady_clock::now();
    int failed = 0;
    if (workers == 1) {
        failed = runWorker(program, marker, 0, processes);
    } else {
        std::vector<pid_t> children;
        for (int w = 0; w < workers; ++w) {
            const long share = processes / workers + (w < processes % workers ? 1 : 0);
            const pid_t child = ::fork();
            if (child == 0) {
                ::_exit(runWorker(program, marker, w, share) == 0 ? 0 : 1);
            }
            if (child < 0) {
                std::perror("fork");
                return 1;
            }
            children.push_back(child);
        }
        for (const pid_t child : children) {
            int status = 0;
            while (::waitpid(child, &status, 0) < 0) {
            }
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                ++failed;  // a worker with failures; its count is not known here
            }
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    std::printf("processes=%ld workers=%d failed=%d seconds=%.6f cpu_seconds=%.6f\n", processes, workers, failed,
                seconds, cpu);
    return failed == 0 ? 0 : 1;
}
