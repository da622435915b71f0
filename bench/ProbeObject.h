#pragma once
// One eBPF probe object as the cost benches run it: opened from its file,
// loaded, each program attached, and its ring drained by a reader thread
// while it lives (the records are not what the benches measure). The kernel
// keeps run statistics of each program when kernel.bpf_stats_enabled=1.

#include <bpf/libbpf.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qnova_bench {

struct RunStats {
    unsigned long long runs = 0;
    unsigned long long ns = 0;
};

class ProbeObject {
public:
    // `prepare` may size the object's maps before it is loaded; `attach`
    // attaches one program and returns its link (null on failure).
    using Prepare = std::function<bool(bpf_object*)>;
    using Attach = std::function<bpf_link*(bpf_program*)>;

    ProbeObject(const std::string& path, const Prepare& prepare, const Attach& attach);
    ~ProbeObject();  // stops the reader, then detaches and closes
    ProbeObject(const ProbeObject&) = delete;
    ProbeObject& operator=(const ProbeObject&) = delete;

    // Runs and nanoseconds so far of the program named `program`.
    RunStats stats(const std::string& program) const;

private:
    struct ObjectDeleter {
        void operator()(bpf_object* object) const noexcept { bpf_object__close(object); }
    };
    struct LinkDeleter {
        void operator()(bpf_link* link) const noexcept { bpf_link__destroy(link); }
    };
    struct RingDeleter {
        void operator()(ring_buffer* ring) const noexcept { ring_buffer__free(ring); }
    };

    std::unique_ptr<bpf_object, ObjectDeleter> m_object;
    std::vector<std::unique_ptr<bpf_link, LinkDeleter>> m_links;
    std::unique_ptr<ring_buffer, RingDeleter> m_ring;
    std::atomic<bool> m_stop{false};
    std::thread m_reader;
};

}  // namespace qnova_bench
