#pragma once
// Bounds the bytes an ancestor chain's executables take. Executables are full
// paths of up to 4 KB, so a line of shells started from a long folder would
// otherwise make every provenance and path event below it 128 such paths
// long. Stateless; called on the provenance service's thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qnova_prov {

class ChainBudget {
public:
    using Chain = std::vector<std::pair<std::uint32_t, std::string>>;

    // What a chain of 128 ancestors took when it carried bare file names
    // (at most NAME_MAX, 255 bytes, each): 256 bytes an ancestor.
    static constexpr std::size_t BYTES = std::size_t{32} << 10;

    // Cuts `chain` (oldest first) until its executables take at most
    // `budget` bytes together. The newest ancestors keep their texts whole
    // first; an older path that must be cut keeps the head that fits, then
    // qnova_lib::CUT_MARK, then its file name ("/home/u/a…/dash"). Every
    // ancestor is kept, and each may always take its share of the budget
    // (budget / ancestors), so the oldest are never cut to nothing: a file
    // name longer than that share is itself cut to its head and the mark
    // ("…/verylongna…"). No cut falls inside a UTF-8 character. A chain
    // within the budget is left as it is.
    static void fit(Chain& chain, std::size_t budget = BYTES);
};

}  // namespace qnova_prov
