/*
 * Opens one eBPF object, lets the caller size its maps, loads it, attaches every program and then
 * drains its "buffer" ring on a thread of its own so the ring is kept drained while the object
 * lives. stats reads a program's kernel run counters by name. The constructor finishes every step
 * that can throw before that thread starts, and the destructor stops and joins the thread before
 * any member goes.
 */
#include "bench/ProbeObject.h"

#include <bpf/bpf.h>

#include <stdexcept>

namespace qnova_bench {

namespace {

// Drops each record; returning 0 lets ring_buffer__poll go on consuming the rest.
int ignoreRecord(void*, void*, std::size_t) { return 0; }

}  // namespace

ProbeObject::ProbeObject(const std::string& path, const Prepare& prepare, const Attach& attach)
    : m_object(bpf_object__open_file(path.c_str(), nullptr)) {
    if (!m_object) {
        throw std::runtime_error("failed to open " + path);
    }
    // prepare runs between open and load, while map sizes can still change; a null prepare is
    // skipped.
    if ((prepare && !prepare(m_object.get())) || bpf_object__load(m_object.get()) != 0) {
        throw std::runtime_error("failed to load " + path);
    }
    bpf_program* program = nullptr;
    bpf_object__for_each_program(program, m_object.get()) {
        // Each link is owned at once, so a throw for a later program still destroys the links made
        // so far and closes the object.
        std::unique_ptr<bpf_link, LinkDeleter> link(attach(program));
        if (!link) {
            throw std::runtime_error(std::string("failed to attach ") + bpf_program__name(program));
        }
        m_links.push_back(std::move(link));
    }
    const bpf_map* buffer = bpf_object__find_map_by_name(m_object.get(), "buffer");
    if (buffer != nullptr) {
        m_ring.reset(ring_buffer__new(bpf_map__fd(buffer), &ignoreRecord, nullptr, nullptr));
    }
    if (!m_ring) {
        throw std::runtime_error("no ring in " + path);
    }
    // Polls wake at least every 100 ms, so m_stop is seen within about that long of the destructor
    // setting it.
    m_reader = std::thread([this] {
        while (!m_stop.load()) {
            ring_buffer__poll(m_ring.get(), 100);
        }
    });
}

ProbeObject::~ProbeObject() {
    m_stop.store(true);
    // Joined before the members are destroyed, so the ring is freed only after the thread stops
    // polling it; the links and the object then go in reverse member order.
    m_reader.join();
}

RunStats ProbeObject::stats(const std::string& program) const {
    const bpf_program* found = bpf_object__find_program_by_name(m_object.get(), program.c_str());
    bpf_prog_info info{};
    __u32 length = sizeof info;
    if (found == nullptr || bpf_obj_get_info_by_fd(bpf_program__fd(found), &info, &length) != 0) {
        throw std::runtime_error("failed to read the statistics of " + program);
    }
    return {info.run_cnt, info.run_time_ns};
}

}  // namespace qnova_bench
