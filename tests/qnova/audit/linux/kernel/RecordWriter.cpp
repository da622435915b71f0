/*
 * Drives the test-only writer program through BPF_PROG_TEST_RUN. run() copies the record into the
 * program's globals, sets the stamp offset, resets the counters and repeats the program `count`
 * times, returning how many copies the ring refused. write() treats any refusal as an error,
 * writeUntilFull() returns the refusals, and fill() uses them to pack the ring. The lost-record
 * count is read and set through the per-CPU map, one value per possible CPU.
 */
#include "tests/qnova/audit/linux/kernel/RecordWriter.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <stdexcept>
#include <string>

#include "tests/qnova/audit/linux/kernel/RecordWriter.skel.h"

namespace qnova_test {

void RecordWriter::Deleter::operator()(RecordWriter_bpf* skeleton) const noexcept {
    RecordWriter_bpf__destroy(skeleton);
}

RecordWriter::RecordWriter() : m_skeleton(RecordWriter_bpf__open_and_load()) {
    if (!m_skeleton) {
        throw std::runtime_error("failed to load the record writer: " + std::string(std::strerror(errno)));
    }
}

RecordWriter::~RecordWriter() = default;

void RecordWriter::write(std::string_view bytes, std::uint32_t count, std::uint32_t stampOffset) {
    if (const std::uint32_t refused = run(bytes, count, stampOffset); refused != 0) {
        throw std::runtime_error("the ring refused " + std::to_string(refused) + " records");
    }
}

std::uint32_t RecordWriter::writeUntilFull(std::string_view bytes, std::uint32_t count) {
    return run(bytes, count, 0xffffffffu);
}

void RecordWriter::fill() {
    // Each size fills what the larger one left; a 1-byte record takes 16
    // bytes of the ring (its header, 8-byte aligned), the least any takes.
    for (const std::size_t size : {sizeof m_skeleton->bss->record, std::size_t{4096}, std::size_t{64}, std::size_t{1}}) {
        // More copies than 16 MiB of records of `size` (plus an 8-byte header each) would take, so
        // every pass is meant to end with refusals; e.g. size 4096: 16777216 / 4104 + 2 = 4090.
        const auto count = static_cast<std::uint32_t>((std::size_t{16} << 20) / (size + 8) + 2);
        // No refusal means the ring still had room after this pass, so it cannot be called full.
        if (writeUntilFull(std::string(size, '\0'), count) == 0) {
            throw std::runtime_error("the ring took " + std::to_string(count) + " records of " +
                                     std::to_string(size) + " bytes");
        }
    }
}

std::vector<std::uint64_t> RecordWriter::lostPerCpu() {
    const int cpus = libbpf_num_possible_cpus();
    if (cpus <= 0) {
        throw std::runtime_error("failed to count the possible CPUs");
    }
    // A per-CPU map is read and written with one value for each possible CPU, not each online one.
    return std::vector<std::uint64_t>(static_cast<std::size_t>(cpus));
}

std::uint64_t RecordWriter::lostTotal() {
    std::vector<std::uint64_t> values = lostPerCpu();
    const std::uint32_t slot = 0;
    if (bpf_map__lookup_elem(m_skeleton->maps.lost_records, &slot, sizeof slot, values.data(),
                             values.size() * sizeof values[0], 0) != 0) {
        throw std::runtime_error("failed to read the count of lost records");
    }
    // The probes count per CPU; the total is the sum of all shares.
    return std::accumulate(values.begin(), values.end(), std::uint64_t{0});
}

void RecordWriter::setLostPerCpu(std::uint64_t value) {
    std::vector<std::uint64_t> values = lostPerCpu();
    std::fill(values.begin(), values.end(), value);
    const std::uint32_t slot = 0;
    if (bpf_map__update_elem(m_skeleton->maps.lost_records, &slot, sizeof slot, values.data(),
                             values.size() * sizeof values[0], BPF_ANY) != 0) {
        throw std::runtime_error("failed to set the count of lost records");
    }
}

std::uint32_t RecordWriter::run(std::string_view bytes, std::uint32_t count, std::uint32_t stampOffset) {
    auto* bss = m_skeleton->bss;
    if (bytes.size() > sizeof bss->record) {
        throw std::invalid_argument("record too large for the writer");
    }
    std::memcpy(bss->record, bytes.data(), bytes.size());
    bss->record_size = static_cast<std::uint32_t>(bytes.size());
    // stamp_offset has a nonzero initial value, so it sits in the data section rather than bss.
    m_skeleton->data->stamp_offset = stampOffset;
    // Cleared here so the returned refusals and the run check count only this call.
    bss->runs = 0;
    bss->failed = 0;
    // XDP test runs need at least an Ethernet header of input.
    char packet[64] = {};
    LIBBPF_OPTS(bpf_test_run_opts, options, .data_in = packet, .data_size_in = sizeof packet,
                .repeat = static_cast<int>(count));
    if (bpf_prog_test_run_opts(bpf_program__fd(m_skeleton->progs.write_record), &options) != 0) {
        throw std::runtime_error("record writer run failed: " + std::string(std::strerror(errno)));
    }
    // An empty record makes the program return before counting its run, so empty `bytes` ends here
    // as an error.
    if (bss->runs != count) {
        throw std::runtime_error("record writer ran " + std::to_string(bss->runs) + " times");
    }
    return bss->failed;
}

}  // namespace qnova_test
