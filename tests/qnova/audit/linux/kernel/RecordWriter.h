#pragma once
// Test helper: loads the test-only writer program beside the probes (it reuses
// the pinned ring) and puts chosen bytes into the ring as records.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

struct RecordWriter_bpf;

namespace qnova_test {

class RecordWriter {
public:
    // Throws std::runtime_error when the program does not load.
    RecordWriter();
    ~RecordWriter();
    RecordWriter(const RecordWriter&) = delete;
    RecordWriter& operator=(const RecordWriter&) = delete;

    // Puts `bytes` into the ring as one record, `count` times; with a
    // `stampOffset`, each copy carries its run number (0, 1, ...) there.
    void write(std::string_view bytes, std::uint32_t count = 1,
               std::uint32_t stampOffset = 0xffffffffu);
    // Writes `bytes` `count` times like write(), but a copy the full ring
    // refuses is not an error: returns how many were refused.
    std::uint32_t writeUntilFull(std::string_view bytes, std::uint32_t count);
    // Writes records until the ring has no room left for the smallest one.
    void fill();

    // The count of records lost to the full ring that the probes keep in
    // the pinned map, summed over the CPUs.
    std::uint64_t lostTotal();
    // Sets every CPU's share of that count, as an earlier agent leaves it.
    void setLostPerCpu(std::uint64_t value);

private:
    // A zeroed value per possible CPU.
    static std::vector<std::uint64_t> lostPerCpu();
    std::uint32_t run(std::string_view bytes, std::uint32_t count, std::uint32_t stampOffset);

    struct Deleter {
        void operator()(RecordWriter_bpf* skeleton) const noexcept;
    };
    std::unique_ptr<RecordWriter_bpf, Deleter> m_skeleton;
};

// The raw bytes of a record value.
template <typename Record>
std::string_view bytesOf(const Record& record) {
    return std::string_view(reinterpret_cast<const char*>(&record), sizeof record);
}

}  // namespace qnova_test
