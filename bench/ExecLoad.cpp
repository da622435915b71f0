// Exec workload of the whole-agent benchmarks: starts N short processes,
// sequentially from one worker or spread over several workers, as fast as the
// machine allows or at a given rate, and prints one line of figures:
//   processes=<N> workers=<W> failed=<F> seconds=<wall> cpu_seconds=<children's user+sys>
// By default every process runs `program` (default /bin/true) with the arguments
//   <marker>-<worker>-<index> --alpha beta gamma
// so a capture can be counted by its marker afterwards. Options after the
// program shape the command line for the load tests:
//   --before ARG       an argument ahead of the marker (repeatable)
//   --marker-prefix P  the marker argument becomes P<marker>-<worker>-<index>
//   --args K --arg-bytes B --fill BYTE
//                      K arguments of B bytes of BYTE (a number, default 'a')
//                      after the marker instead of the three short ones
//   --rate R           at most R processes per second over all workers
//   --short-every K --short-marker M
//                      every K-th process of a worker runs `program M-<worker>-<index>`
//                      alone instead: a short exec hidden in a storm of long ones
//   --user NAME        the workers switch to that user (and its group) first
// A process that fails to start or exits non-zero counts as failed unless
// --any-status is given (`cat` of a missing file exits 1 on purpose). The
// processes' output goes to /dev/null.

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

struct Load {
    std::string program = "/bin/true";
    std::string marker;
    std::string markerPrefix;
    std::vector<std::string> before;
    long argCount = -1;  // -1: the three short default arguments
    long argBytes = 0;
    char fill = 'a';
    double rate = 0;  // processes per second over all workers; 0: no limit
    int workers = 1;
    bool anyStatus = false;
    long shortEvery = 0;  // 0: none
    std::string shortMarker;
};

// Runs one worker's share; returns the number of processes that failed to start or exit 0.
int runWorker(const Load& load, int worker, long count) {
    std::vector<std::string> fixed = load.before;
    const std::string filler(static_cast<std::size_t>(load.argBytes), load.fill);
    std::vector<std::string> after;
    if (load.argCount < 0) {
        after = {"--alpha", "beta", "gamma"};
    } else {
        after.assign(static_cast<std::size_t>(load.argCount), filler);
    }
    const auto interval = load.rate > 0 ? std::chrono::duration<double>(load.workers / load.rate)
                                        : std::chrono::duration<double>(0);
    // The children's output (cat prints what it reads) is not the workload's.
    posix_spawn_file_actions_t quiet;
    ::posix_spawn_file_actions_init(&quiet);
    ::posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    auto next = std::chrono::steady_clock::now();
    int failed = 0;
    for (long i = 0; i < count; ++i) {
        if (load.rate > 0) {
            std::this_thread::sleep_until(next);
            next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval);
        }
        std::string path = load.program;
        const std::string suffix = "-" + std::to_string(worker) + "-" + std::to_string(i);
        std::vector<char*> argv{path.data()};
        std::string tag;
        if (load.shortEvery > 0 && i % load.shortEvery == load.shortEvery - 1) {
            tag = load.shortMarker + suffix;
            argv.push_back(tag.data());
        } else {
            tag = load.markerPrefix + load.marker + suffix;
            for (std::string& arg : fixed) {
                argv.push_back(arg.data());
            }
            argv.push_back(tag.data());
            for (std::string& arg : after) {
                argv.push_back(arg.data());
            }
        }
        argv.push_back(nullptr);
        pid_t child = 0;
        if (::posix_spawn(&child, load.program.c_str(), &quiet, nullptr, argv.data(), environ) != 0) {
            ++failed;
            continue;
        }
        int status = 0;
        while (::waitpid(child, &status, 0) < 0) {
        }
        if (!load.anyStatus && (!WIFEXITED(status) || WEXITSTATUS(status) != 0)) {
            ++failed;
        }
    }
    ::posix_spawn_file_actions_destroy(&quiet);
    return failed;
}

bool switchUser(const char* name) {
    const passwd* user = ::getpwnam(name);
    if (user == nullptr) {
        std::fprintf(stderr, "qnova-execload: no user %s\n", name);
        return false;
    }
    if (::setgroups(0, nullptr) != 0 || ::setgid(user->pw_gid) != 0 || ::setuid(user->pw_uid) != 0) {
        std::perror("qnova-execload: switching user");
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr,
                     "usage: qnova-execload <processes> <workers> <marker> [program [--before ARG]... "
                     "[--marker-prefix P] [--args K --arg-bytes B [--fill BYTE]] [--rate R] [--user NAME] "
                     "[--short-every K --short-marker M] [--any-status]]\n");
        return 2;
    }
    const long processes = std::strtol(argv[1], nullptr, 10);
    Load load;
    load.workers = std::atoi(argv[2]);
    load.marker = argv[3];
    if (argc > 4) {
        load.program = argv[4];
    }
    const char* user = nullptr;
    for (int i = 5; i < argc; ++i) {
        const std::string option = argv[i];
        const bool hasValue = i + 1 < argc;
        if (option == "--any-status") {
            load.anyStatus = true;
        } else if (hasValue && option == "--before") {
            load.before.emplace_back(argv[++i]);
        } else if (hasValue && option == "--marker-prefix") {
            load.markerPrefix = argv[++i];
        } else if (hasValue && option == "--args") {
            load.argCount = std::strtol(argv[++i], nullptr, 10);
        } else if (hasValue && option == "--arg-bytes") {
            load.argBytes = std::strtol(argv[++i], nullptr, 10);
        } else if (hasValue && option == "--fill") {
            load.fill = static_cast<char>(std::strtol(argv[++i], nullptr, 0));
        } else if (hasValue && option == "--rate") {
            load.rate = std::strtod(argv[++i], nullptr);
        } else if (hasValue && option == "--short-every") {
            load.shortEvery = std::strtol(argv[++i], nullptr, 10);
        } else if (hasValue && option == "--short-marker") {
            load.shortMarker = argv[++i];
        } else if (hasValue && option == "--user") {
            user = argv[++i];
        } else {
            std::fprintf(stderr, "qnova-execload: unknown option %s\n", option.c_str());
            return 2;
        }
    }
    if (processes <= 0 || load.workers <= 0 || load.argBytes < 0 || load.fill == '\0') {
        std::fprintf(stderr, "qnova-execload: processes and workers must be positive, the fill byte not 0\n");
        return 2;
    }
    if (user != nullptr && !switchUser(user)) {
        return 2;
    }

    const auto start = std::chrono::steady_clock::now();
    int failed = 0;
    if (load.workers == 1) {
        failed = runWorker(load, 0, processes);
    } else {
        std::vector<pid_t> children;
        for (int w = 0; w < load.workers; ++w) {
            const long share = processes / load.workers + (w < processes % load.workers ? 1 : 0);
            const pid_t child = ::fork();
            if (child == 0) {
                ::_exit(runWorker(load, w, share) == 0 ? 0 : 1);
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
    std::printf("processes=%ld workers=%d failed=%d seconds=%.6f cpu_seconds=%.6f\n", processes, load.workers,
                failed, seconds, cpu);
    return failed == 0 ? 0 : 1;
}
