// CPU the network probe spends per packet, on its two paths: a socket's first
// packet, which writes the socket's record, and every later packet, which
// finds the socket reported. Loads each given network-probe object in turn,
// attaches it to a cgroup of this program's own (so only its sockets meet the
// programs), drains the ring with a reader thread, and sends UDP datagrams over
// loopback, IPv4 and IPv6:
//   sockets: <count> new sender and receiver pairs, one datagram each, the
//            sender unconnected (its record takes the packet's ends);
//   connected: the same with each sender connected first (the sender's record
//            takes the socket's own ends);
//   packets: one pair, <count> datagrams.
// The kernel's run statistics of the egress and ingress programs (needs
// kernel.bpf_stats_enabled=1) give the nanoseconds per run. Objects alternate
// within each round, so the machine's noise falls on all of them alike. One
// line per run and program (wrapped here):
//   round=<r> object=<i> path=<sockets|connected|packets> family=<4|6> program=<egress|ingress>
//     runs=<n> probe_ns=<ns per run>
//
// usage: qnova-netprobecost <count> <rounds> <BpfNetConnection.bpf.o>...
// Run it in a private mount namespace with a BPF file system of its own
// (bench/net-probe-cost.sh does): the object pins the shared ring by name.

#include <arpa/inet.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/ProbeObject.h"
#include "qnova/lib/utils/UniqueFd.h"

namespace {

using qnova_lib::UniqueFd;

void check(bool ok, const std::string& what) {
    if (!ok) {
        throw std::runtime_error(what + ": " + std::strerror(errno));
    }
}

std::string cgroupMount() {
    std::ifstream mounts("/proc/self/mounts");
    std::string device, path, type, rest;
    while (mounts >> device >> path >> type && std::getline(mounts, rest)) {
        if (type == "cgroup2") return path;
    }
    throw std::runtime_error("no cgroup v2 mount");
}

// A cgroup of this program's own, removed when it goes; the process is moved
// back to where it was first.
class BenchCgroup {
public:
    BenchCgroup() : m_mount(cgroupMount()), m_path(m_mount + "/qnova-netprobecost-" + std::to_string(::getpid())) {
        std::ifstream self("/proc/self/cgroup");
        for (std::string line; std::getline(self, line);) {
            if (line.rfind("0::", 0) == 0) m_home = m_mount + line.substr(3);
        }
        check(!m_home.empty(), "no cgroup v2 of this process");
        check(::mkdir(m_path.c_str(), 0755) == 0, "mkdir " + m_path);
        m_fd = UniqueFd(::open(m_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        check(m_fd.get() >= 0, "open " + m_path);
        moveTo(m_path);
    }
    ~BenchCgroup() {
        moveTo(m_home);
        ::rmdir(m_path.c_str());
    }
    BenchCgroup(const BenchCgroup&) = delete;
    BenchCgroup& operator=(const BenchCgroup&) = delete;
    int fd() const { return m_fd.get(); }

private:
    static void moveTo(const std::string& cgroup) {
        std::ofstream(cgroup + "/cgroup.procs") << ::getpid() << std::flush;
    }
    std::string m_mount, m_path, m_home;
    UniqueFd m_fd;
};

// A UDP receiver on the loopback address of `family`, port chosen by the kernel.
struct Receiver {
    UniqueFd fd;
    sockaddr_storage address{};
    socklen_t length = 0;
};

Receiver openReceiver(int family) {
    Receiver receiver{UniqueFd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0))};
    check(receiver.fd.get() >= 0, "socket");
    if (family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&receiver.address);
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        receiver.length = sizeof(sockaddr_in);
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&receiver.address);
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = in6addr_loopback;
        receiver.length = sizeof(sockaddr_in6);
    }
    auto* address = reinterpret_cast<sockaddr*>(&receiver.address);
    check(::bind(receiver.fd.get(), address, receiver.length) == 0, "bind");
    check(::getsockname(receiver.fd.get(), address, &receiver.length) == 0, "getsockname");
    return receiver;
}

// One datagram from an unconnected sender, received.
void sendOne(int sender, const Receiver& receiver) {
    const char byte = 'x';
    check(::sendto(sender, &byte, 1, 0, reinterpret_cast<const sockaddr*>(&receiver.address), receiver.length) == 1,
          "sendto");
    char received = 0;
    check(::recv(receiver.fd.get(), &received, 1, 0) == 1, "recv");
}

void newSockets(int family, long count) {
    for (long i = 0; i < count; ++i) {
        const Receiver receiver = openReceiver(family);
        const UniqueFd sender(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        check(sender.get() >= 0, "socket");
        sendOne(sender.get(), receiver);
    }
}

void newConnectedSockets(int family, long count) {
    for (long i = 0; i < count; ++i) {
        const Receiver receiver = openReceiver(family);
        const UniqueFd sender(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        check(sender.get() >= 0, "socket");
        check(::connect(sender.get(), reinterpret_cast<const sockaddr*>(&receiver.address), receiver.length) == 0,
              "connect");
        sendOne(sender.get(), receiver);
    }
}

void manyPackets(int family, long count) {
    const Receiver receiver = openReceiver(family);
    const UniqueFd sender(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    check(sender.get() >= 0, "socket");
    for (long i = 0; i < count; ++i) {
        sendOne(sender.get(), receiver);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: qnova-netprobecost <count> <rounds> <BpfNetConnection.bpf.o>...\n");
        return 2;
    }
    const long count = std::strtol(argv[1], nullptr, 10);
    const int rounds = std::atoi(argv[2]);
    const std::vector<std::string> objects(argv + 3, argv + argc);
    libbpf_set_print([](libbpf_print_level level, const char* format, va_list args) {
        return level == LIBBPF_WARN ? std::vfprintf(stderr, format, args) : 0;
    });
    struct Path {
        const char* name;
        void (*run)(int, long);
    };
    const Path paths[] = {{"sockets", &newSockets}, {"connected", &newConnectedSockets}, {"packets", &manyPackets}};
    try {
        const BenchCgroup cgroup;
        for (int round = 0; round < rounds; ++round) {
            for (std::size_t object = 0; object < objects.size(); ++object) {
                const qnova_bench::ProbeObject probe(objects[object], nullptr, [&](bpf_program* program) {
                    return bpf_program__attach_cgroup(program, cgroup.fd());
                });
                for (const Path& path : paths) {
                    for (const int family : {AF_INET, AF_INET6}) {
                        const std::pair<const char*, const char*> programs[] = {
                            {"egress", "qnova_cgroup_skb_egress"}, {"ingress", "qnova_cgroup_skb_ingress"}};
                        qnova_bench::RunStats before[2];
                        for (int i = 0; i < 2; ++i) before[i] = probe.stats(programs[i].second);
                        path.run(family, count);
                        for (int i = 0; i < 2; ++i) {
                            const qnova_bench::RunStats after = probe.stats(programs[i].second);
                            const unsigned long long runs = after.runs - before[i].runs;
                            std::printf("round=%d object=%zu path=%s family=%d program=%s runs=%llu probe_ns=%.0f\n",
                                        round, object, path.name, family == AF_INET ? 4 : 6, programs[i].first, runs,
                                        runs == 0 ? 0.0 : static_cast<double>(after.ns - before[i].ns) / runs);
                        }
                        std::fflush(stdout);
                    }
                }
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qnova-netprobecost: %s\n", e.what());
        return 1;
    }
    return 0;
}
