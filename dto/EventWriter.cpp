#include "dto/EventWriter.h"

#include <algorithm>
#include <cstddef>
#include <functional>

#include "qnova/lib/utils/CutMark.h"

namespace dto {

namespace {

// A buffer this large or smaller stays with its thread between documents.
constexpr std::size_t KEPT_BUFFER_BYTES = std::size_t{2} << 20;

}  // namespace

std::string EventWriter::dump(const nlohmann::json& value, int indent) {
    // The document of a long command line runs to hundreds of kilobytes.
    // Written into a fresh string it would grow by doubling, each step a new
    // block and a copy of all written so far, and blocks this large come as
    // fresh pages from the kernel every time. Written into one buffer per
    // thread that keeps its capacity, a document costs one block of its
    // exact size and one copy. A buffer grown past the bound by a rare huge
    // document is let go, so no thread keeps more than the bound.
    thread_local std::string buffer;
    buffer.clear();
    {
        nlohmann::detail::serializer<nlohmann::json> writer(
            nlohmann::detail::output_adapter<char, std::string>(buffer), ' ',
            nlohmann::json::error_handler_t::replace);
        writer.dump(value, indent >= 0, false, indent >= 0 ? static_cast<unsigned int>(indent) : 0U);
    }
    std::string document(buffer);
    if (buffer.capacity() > KEPT_BUFFER_BYTES) {
        std::string().swap(buffer);
    }
    return document;
}

std::string EventWriter::compact(const EventDto& event) {
    return dump(nlohmann::json(event));
}

namespace {

// The texts of an event document that may be cut, arguments apart.
struct Texts {
    std::vector<std::string*> args;
    std::vector<std::string*> others;
};

void collectTexts(nlohmann::json& value, bool inArgs, Texts& texts) {
    if (value.is_string()) {
        (inArgs ? texts.args : texts.others).push_back(&value.get_ref<std::string&>());
    } else if (value.is_object()) {
        for (auto item = value.begin(); item != value.end(); ++item) {
            collectTexts(item.value(), item.key() == "args" && item.value().is_array(), texts);
        }
    } else if (value.is_array()) {
        for (nlohmann::json& element : value) {
            collectTexts(element, inArgs, texts);
        }
    }
}

// Bytes one byte of text takes in the compact document.
std::size_t escapedCost(unsigned char byte) {
    if (byte == '"' || byte == '\\') {
        return 2;
    }
    if (byte < 0x20) {
        return (byte == '\b' || byte == '\t' || byte == '\n' || byte == '\f' || byte == '\r') ? 2 : 6;
    }
    return 1;
}

std::size_t escapedSize(const std::string& text) {
    std::size_t size = 0;
    for (const char c : text) {
        size += escapedCost(static_cast<unsigned char>(c));
    }
    return size;
}

// Cuts `text` to a head whose escaped size, with the mark, is at most `cap`;
// never inside a UTF-8 sequence, which would leave a broken character.
void cutTo(std::string& text, std::size_t cap) {
    const std::size_t budget = cap - qnova_lib::CUT_MARK.size();
    std::size_t used = 0;
    std::size_t end = 0;
    while (end < text.size() && used + escapedCost(static_cast<unsigned char>(text[end])) <= budget) {
        used += escapedCost(static_cast<unsigned char>(text[end]));
        ++end;
    }
    while (end > 0 && end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    text.resize(end);
    text += qnova_lib::CUT_MARK;
}

// Cuts the longest of `texts` down to one common escaped size, the largest
// that saves `excess` bytes, but none below `floor`; returns whether any text
// was cut.
bool cutLongest(const std::vector<std::string*>& texts, std::size_t excess, std::size_t floor) {
    std::vector<std::size_t> sizes;
    sizes.reserve(texts.size());
    for (const std::string* text : texts) {
        sizes.push_back(escapedSize(*text));
    }
    std::vector<std::size_t> sorted = sizes;
    std::sort(sorted.begin(), sorted.end(), std::greater<>());
    // Lowering the cap from the largest size: each step past a size brings
    // one more text into the cut.
    std::size_t cap = floor;
    std::size_t above = 0;  // bytes above the next size down, over the texts already in the cut
    for (std::size_t i = 0; i < sorted.size() && sorted[i] > floor; ++i) {
        const std::size_t next = std::max(i + 1 < sorted.size() ? sorted[i + 1] : 0, floor);
        const std::size_t stepSaving = (sorted[i] - next) * (i + 1);
        if (above + stepSaving >= excess) {
            // Within this step: the cap that saves just enough.
            cap = sorted[i] - (excess - above + i) / (i + 1);
            break;
        }
        above += stepSaving;
    }
    cap = std::max(cap, floor);
    bool cut = false;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (sizes[i] > cap) {
            cutTo(*texts[i], cap);
            cut = true;
        }
    }
    return cut;
}

}  // namespace

std::optional<std::string> EventWriter::compactWithin(const EventDto& event, std::size_t limit) {
    nlohmann::json document(event);
    std::string text = dump(document);
    if (text.size() <= limit) {
        return text;
    }
    Texts texts;
    collectTexts(document, false, texts);
    // Arguments go first, but short ones stay whole (a rule may look for
    // "/etc/shadow"), as do the texts that are short by nature (labels,
    // names, addresses, times); when the arguments cannot give enough, the
    // longest texts of all are cut together; only then may arguments shrink
    // to their mark alone.
    constexpr std::size_t SHORT = 64;
    std::vector<std::string*> all = texts.args;
    all.insert(all.end(), texts.others.begin(), texts.others.end());
    const std::pair<const std::vector<std::string*>*, std::size_t> rounds[] = {
        {&texts.args, SHORT}, {&all, SHORT}, {&texts.args, qnova_lib::CUT_MARK.size()}};
    for (const auto& [group, floor] : rounds) {
        // The sizes are exact but for bytes that are not UTF-8, which are
        // written as a three-byte replacement each: another round then
        // takes what is still too much.
        while (text.size() > limit && cutLongest(*group, text.size() - limit, floor)) {
            text = dump(document);
        }
    }
    if (text.size() > limit) {
        return std::nullopt;
    }
    return text;
}

std::string EventWriter::array(const std::vector<EventDto>& batch, int indent) {
    return dump(nlohmann::json(batch), indent);
}

}  // namespace dto
