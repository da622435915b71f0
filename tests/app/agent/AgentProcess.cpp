/*
 * Installs the built agent in a temporary folder and runs it as a forked child. The child sends
 * its output to files, takes a private mount namespace with tracefs and a pin directory,
 * optionally joins a network namespace of its own and a cgroup, then execs the agent. The parent
 * keeps only the pid and reaps the child through running(), which caches the wait status. Because
 * of that cache, waitEnd, terminate and the destructor all see the same ending. describeWaitStatus
 * and processesRunning let tests report how a child ended and check which agent processes remain.
 */
#include "tests/app/agent/AgentProcess.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sched.h>
#include <signal.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>

namespace qnova_test {

namespace {

constexpr const char* TRACEFS = "/sys/kernel/tracing";
constexpr const char* PIN_DIRECTORY = "/sys/fs/bpf";

// Between fork and exec only async-signal-safe calls are allowed (the test
// process may hold other threads, such as a Kafka client's): plain system
// calls, and a fixed text on failure.
[[noreturn]] void childFailed(const char* what) {
    // errno is read before the writes below can change it, and strerrordesc_np returns a fixed
    // text without allocating.
    const char* error = ::strerrordesc_np(errno);
    (void)!::write(STDERR_FILENO, what, std::strlen(what));
    (void)!::write(STDERR_FILENO, ": ", 2);
    (void)!::write(STDERR_FILENO, error, std::strlen(error));
    (void)!::write(STDERR_FILENO, "\n", 1);
    ::_exit(120);
}

void redirect(const char* path, int target) {
    // The descriptor from open is close-on-exec, but the copy dup2 makes has that flag cleared, so
    // only the target survives execv.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::dup2(fd, target) < 0) {
        childFailed("redirecting output");
    }
    ::close(fd);
}

bool hasFileSystem(const char* path, long magic) {
    struct statfs info {};
    // A failed statfs counts as "not that file system", so the caller then tries to mount it.
    return ::statfs(path, &info) == 0 && static_cast<long>(info.f_type) == magic;
}

// A fresh network namespace holds only a loopback interface, down; the
// sysctl under /proc/sys/net is the namespace's own.
void joinOwnNetwork(int unprivilegedPortStart) {
    if (::unshare(CLONE_NEWNET) != 0) {
        childFailed("unshare(CLONE_NEWNET)");
    }
    const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq loopback{};
    // Three bytes copies "lo" together with its terminating null.
    std::memcpy(loopback.ifr_name, "lo", 3);
    if (control < 0 || ::ioctl(control, SIOCGIFFLAGS, &loopback) != 0) {
        childFailed("reading the loopback flags");
    }
    // The current flags were read first, so raising IFF_UP leaves every other flag as it was.
    loopback.ifr_flags = static_cast<short>(loopback.ifr_flags | IFF_UP);
    if (::ioctl(control, SIOCSIFFLAGS, &loopback) != 0) {
        childFailed("bringing the loopback up");
    }
    ::close(control);
    // Written digit by digit: no allocation between fork and exec.
    char text[12];
    std::size_t length = 0;
    char digits[12];
    std::size_t count = 0;
    // Digits come out lowest first and are then reversed. For example, 1024 gives "4201" in digits
    // and "1024" in text, with length 4. The do-while makes 0 yield "0".
    do {
        digits[count++] = static_cast<char>('0' + unprivilegedPortStart % 10);
        unprivilegedPortStart /= 10;
    } while (unprivilegedPortStart > 0 && count < sizeof digits);
    while (count > 0) {
        text[length++] = digits[--count];
    }
    const int fd = ::open("/proc/sys/net/ipv4/ip_unprivileged_port_start", O_WRONLY | O_CLOEXEC);
    if (fd < 0 || ::write(fd, text, length) != static_cast<ssize_t>(length)) {
        childFailed("setting ip_unprivileged_port_start");
    }
    ::close(fd);
}

[[noreturn]] void becomeAgent(const std::vector<char*>& argv, const AgentOptions& options, const char* out,
                              const char* err) {
    redirect(out, STDOUT_FILENO);
    redirect(err, STDERR_FILENO);
    if (::unshare(CLONE_NEWNS) != 0) {
        childFailed("unshare(CLONE_NEWNS)");
    }
    // Nothing mounted here may propagate back to the host.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        childFailed("making mounts private");
    }
    if (!hasFileSystem(TRACEFS, TRACEFS_MAGIC) && ::mount("tracefs", TRACEFS, "tracefs", 0, nullptr) != 0) {
        childFailed("mounting tracefs");
    }
    // Either way the pin directory is a fresh mount seen only inside this mount namespace, so pins
    // from other agents stay out of view.
    const bool mounted = options.bpfFileSystem ? ::mount("bpf", PIN_DIRECTORY, "bpf", 0, "mode=0700") == 0
                                               : ::mount("tmpfs", PIN_DIRECTORY, "tmpfs", 0, "mode=0700") == 0;
    if (!mounted) {
        childFailed("mounting the pin directory");
    }
    if (options.unprivilegedPortStart) {
        joinOwnNetwork(*options.unprivilegedPortStart);
    }
    // An empty path leaves the child in the cgroup it inherited from the test.
    if (!options.cgroupProcs.empty()) {
        // "0" names the writer itself.
        const int fd = ::open(options.cgroupProcs.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0 || ::write(fd, "0", 1) != 1) {
            childFailed("joining the cgroup");
        }
        ::close(fd);
    }
    ::execv(argv[0], argv.data());
    childFailed("execv");
}

}  // namespace

AgentInstall::AgentInstall() {
    std::filesystem::copy_file(QNOVA_AGENT_EXECUTABLE, executable());
    std::filesystem::permissions(executable(), std::filesystem::perms(0755));
    std::filesystem::create_directory(m_dir.file("rules"));
}

std::string AgentInstall::write(const std::string& name, const std::string& content) const {
    const std::string path = m_dir.write(name, content);
    std::filesystem::permissions(path, std::filesystem::perms(0644));
    return path;
}

AgentProcess::AgentProcess(const AgentInstall& install, AgentOptions options)
    : m_outputPath(install.file("agent.stdout")), m_errorPath(install.file("agent.stderr")) {
    // options.executable, when set, replaces the installed copy as argv[0]; options.arguments
    // follow it.
    std::vector<std::string> arguments{options.executable.empty() ? install.executable() : options.executable};
    arguments.insert(arguments.end(), options.arguments.begin(), options.arguments.end());
    std::vector<char*> argv;
    // argv points into the strings of `arguments`. That vector stays alive through fork, and the
    // child execs or exits without returning.
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    m_pid = ::fork();
    if (m_pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (m_pid == 0) {
        becomeAgent(argv, options, m_outputPath.c_str(), m_errorPath.c_str());
    }
}

AgentProcess::~AgentProcess() {
    // A child already reaped by running() is neither killed nor waited for again.
    if (running()) {
        ::kill(m_pid, SIGKILL);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
}

bool AgentProcess::running() {
    // Once the status is cached, waitpid is not called again: the pid may already belong to
    // another process.
    if (m_status) {
        return false;
    }
    int status = 0;
    if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_status = status;
        return false;
    }
    return true;
}

std::optional<int> AgentProcess::waitEnd(std::chrono::seconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    // Polls every 20 ms. The result is the cached status, or nothing if the agent still runs at
    // the deadline.
    while (running() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return m_status;
}

std::optional<int> AgentProcess::terminate() {
    // An agent that has already ended gets no signal; its cached status comes back at once.
    if (running()) {
        ::kill(m_pid, SIGTERM);
    }
    return waitEnd();
}

std::string AgentProcess::standardOutput() const {
    return readFile(m_outputPath);
}

std::string AgentProcess::standardError() const {
    return readFile(m_errorPath);
}

std::string describeWaitStatus(int status) {
    if (WIFEXITED(status)) {
        return "exit status " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return std::string("signal ") + std::to_string(WTERMSIG(status)) + (WCOREDUMP(status) ? " (core dumped)" : "");
    }
    return "wait status " + std::to_string(status);
}

std::vector<pid_t> processesRunning(const std::string& executable) {
    std::vector<pid_t> pids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Only numeric names under /proc are processes; entries such as "self" are skipped.
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::error_code error;
        const std::filesystem::path exe = std::filesystem::read_symlink(entry.path() / "exe", error);
        // Processes that vanish or deny access set `error` and are skipped. The comparison is
        // exact, so a process started through a link counts only if the link resolves to this
        // path.
        if (!error && exe == executable) {
            pids.push_back(static_cast<pid_t>(std::stoi(name)));
        }
    }
    return pids;
}

}  // namespace qnova_test
