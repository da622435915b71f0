#include "qnova/prov/ChainBudget.h"

#include <algorithm>
#include <string_view>

#include "qnova/lib/utils/CutMark.h"
#include "qnova/lib/utils/Utf8.h"

namespace qnova_prov {

namespace {

using qnova_lib::CUT_MARK;
using qnova_lib::Utf8;

// Where the file name's slash is, or npos for a bare name.
std::size_t nameSlash(const std::string& text) { return text.rfind('/'); }

// The fewest bytes `text` can be cut to while it keeps its file name, but
// never more than the ancestor's share: a text no larger stays whole.
std::size_t floorOf(const std::string& text, std::size_t share) {
    std::size_t floor = text.size();
    if (const std::size_t slash = nameSlash(text); slash != std::string::npos) {
        floor = std::min(floor, CUT_MARK.size() + (text.size() - slash));
    }
    return std::min(floor, share);
}

// The head of `text` that fits `bytes`, cut on a character boundary.
std::string_view headWithin(std::string_view text, std::size_t bytes) {
    return text.substr(0, Utf8::boundaryAtOrBefore(text, bytes));
}

// Cuts `text`, larger than `allowance`, to at most `allowance` bytes.
void cut(std::string& text, std::size_t allowance) {
    const std::size_t slash = nameSlash(text);
    std::string out;
    if (slash != std::string::npos && allowance >= CUT_MARK.size() + (text.size() - slash)) {
        // The folders give way; the file name stays whole.
        const std::string_view tail = std::string_view(text).substr(slash);
        out = headWithin(text, allowance - CUT_MARK.size() - tail.size());
        out += CUT_MARK;
        out += tail;
    } else if (slash != std::string::npos && allowance >= 2 * CUT_MARK.size() + 1) {
        out = CUT_MARK;
        out += '/';
        out += headWithin(std::string_view(text).substr(slash + 1), allowance - 2 * CUT_MARK.size() - 1);
        out += CUT_MARK;
    } else if (allowance >= CUT_MARK.size()) {
        out = headWithin(text, allowance - CUT_MARK.size());
        out += CUT_MARK;
    }
    text = std::move(out);
}

}  // namespace

void ChainBudget::fit(Chain& chain, std::size_t budget) {
    std::size_t total = 0;
    for (const auto& ancestor : chain) {
        total += ancestor.second.size();
    }
    if (total <= budget) {
        return;
    }
    // Each ancestor's floor is at most its share, so all floors fit the
    // budget together; an ancestor takes what it needs while what is left
    // still holds the floors of all older ones.
    const std::size_t share = budget / chain.size();
    std::vector<std::size_t> floors;
    floors.reserve(chain.size());
    std::size_t reserved = 0;
    for (const auto& ancestor : chain) {
        floors.push_back(floorOf(ancestor.second, share));
        reserved += floors.back();
    }
    std::size_t left = budget;
    for (std::size_t i = chain.size(); i-- > 0;) {
        reserved -= floors[i];
        const std::size_t allowance = left - reserved;
        std::string& text = chain[i].second;
        if (text.size() > allowance) {
            cut(text, allowance);
        }
        left -= text.size();
    }
}

}  // namespace qnova_prov
