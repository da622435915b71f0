#include "tests/qnova/audit/linux/kernel/RecordWriter.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>

#include <cstring>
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

std::uint32_t RecordWriter::run(std::string_view bytes, std::uint32_t count, std::uint32_t stampOffset) {
    auto* bss = m_skeleton->bss;
    if (bytes.size() > sizeof bss->record) {
        throw std::invalid_argument("record too large for the writer");
    }
    std::memcpy(bss->record, bytes.data(), bytes.size());
    bss->record_size = static_cast<std::uint32_t>(bytes.size());
    m_skeleton->data->stamp_offset = stampOffset;
    bss->runs = 0;
    bss->failed = 0;
    // XDP test runs need at least an Ethernet header of input.
    char packet[64] = {};
    LIBBPF_OPTS(bpf_test_run_opts, options, .data_in = packet, .data_size_in = sizeof packet,
                .repeat = static_cast<int>(count));
    if (bpf_prog_test_run_opts(bpf_program__fd(m_skeleton->progs.write_record), &options) != 0) {
        throw std::runtime_error("record writer run failed: " + std::string(std::strerror(errno)));
    }
    if (bss->runs != count) {
        throw std::runtime_error("record writer ran " + std::to_string(bss->runs) + " times");
    }
    return bss->failed;
}

}  // namespace qnova_test
