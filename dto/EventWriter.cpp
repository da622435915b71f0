#include "dto/EventWriter.h"

#include <algorithm>
#include <cstddef>
#include <functional>

#include "dto/EventText.h"
#include "qnova/lib/utils/CutMark.h"
#include "qnova/lib/utils/Utf8.h"

namespace dto {

namespace {

// A buffer this large or smaller stays with its thread between documents.
constexpr std::size_t KEPT_BUFFER_BYTES = std::size_t{2} << 20;
// Room a variant's changed members may take beyond the base document's size
// (a stamp's host name, address and agent id) before its string regrows.
constexpr std::size_t RESERVED_FOR_CHANGES = 1024;

}  // namespace

namespace {

using Serializer = nlohmann::detail::serializer<nlohmann::json>;

Serializer serializerInto(std::string& out) {
    return Serializer(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                      nlohmann::json::error_handler_t::replace);
}

// The document of a long command line runs to hundreds of kilobytes. Written
// into a fresh string it would grow by doubling, each step a new block and a
// copy of all written so far, and blocks this large come as fresh pages from
// the kernel every time. Written into one buffer per thread that keeps its
// capacity, a document costs one block of its exact size and one copy. A
// buffer grown past the bound by a rare huge document is let go, so no thread
// keeps more than the bound.
template <typename Write>
std::string writtenOnce(Write&& write) {
    thread_local std::string buffer;
    buffer.clear();
    write(buffer);
    std::string document(buffer);
    if (buffer.capacity() > KEPT_BUFFER_BYTES) {
        std::string().swap(buffer);
    }
    return document;
}

// One top-level member as the compact document of its object writes it.
void writeMember(Serializer& writer, std::string& out, const std::string& key, const nlohmann::json& value) {
    // A key is written as a string value is, quotes included.
    writer.dump(nlohmann::json(key), false, false, 0);
    out += ':';
    writer.dump(value, false, false, 0);
}

}  // namespace

std::string EventWriter::dump(const nlohmann::json& value, int indent) {
    return writtenOnce([&](std::string& buffer) {
        serializerInto(buffer).dump(value, indent >= 0, false,
                                    indent >= 0 ? static_cast<unsigned int>(indent) : 0U);
    });
}

EventWriter::Members EventWriter::compactMembers(const nlohmann::json& document) {
    Members members;
    if (!document.is_object()) {
        members.text = dump(document);
        return members;
    }
    members.ends.reserve(document.size());
    members.text = writtenOnce([&](std::string& buffer) {
        Serializer writer = serializerInto(buffer);
        buffer += '{';
        for (auto member = document.begin(); member != document.end(); ++member) {
            if (member != document.begin()) {
                buffer += ',';
            }
            writeMember(writer, buffer, member.key(), member.value());
            members.ends.push_back(buffer.size());
        }
        buffer += '}';
    });
    return members;
}

EventWriter::Members EventWriter::compactMembers(const EventDto& event) {
    Members members;
    members.text.reserve(EventText::sizeHint(event));
    EventText::append(members.text, event, &members.ends);
    return members;
}

std::string EventWriter::compactReusing(const EventDto& variant, const EventDto& base, std::string_view baseText,
                                        const std::vector<std::size_t>& baseEnds) {
    std::string text;
    text.reserve(baseText.size() + RESERVED_FOR_CHANGES);
    EventText::appendReusing(text, variant, base, baseText, baseEnds);
    return text;
}

std::string EventWriter::compact(const EventDto& event) {
    // Reserved once from the record's own sizes: a document of a long
    // command line costs one block of about its size and no copy.
    std::string text;
    text.reserve(EventText::sizeHint(event));
    EventText::append(text, event);
    return text;
}

std::string EventWriter::compactReusing(const nlohmann::json& document, const nlohmann::json& base,
                                        std::string_view baseText, const std::vector<std::size_t>& baseEnds) {
    if (!document.is_object() || !base.is_object() || baseEnds.size() != base.size()) {
        return dump(document);
    }
    // Written straight into its own string: its size is known within the
    // few members that change, and the thread's buffer would cost a copy.
    std::string buffer;
    buffer.reserve(baseText.size() + RESERVED_FOR_CHANGES);
    Serializer writer = serializerInto(buffer);
    buffer += '{';
    // Both objects keep their members in key order, so one pass pairs them.
    auto other = base.begin();
    std::size_t otherIndex = 0;
    for (auto member = document.begin(); member != document.end(); ++member) {
        if (member != document.begin()) {
            buffer += ',';
        }
        while (other != base.end() && other.key() < member.key()) {
            ++other;
            ++otherIndex;
        }
        if (other != base.end() && other.key() == member.key() && other.value() == member.value()) {
            // From after the comma (or brace) before it to its end.
            const std::size_t begin = otherIndex == 0 ? 1 : baseEnds[otherIndex - 1] + 1;
            buffer.append(baseText.substr(begin, baseEnds[otherIndex] - begin));
        } else {
            writeMember(writer, buffer, member.key(), member.value());
        }
    }
    buffer += '}';
    return buffer;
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
    text.resize(qnova_lib::Utf8::boundaryAtOrBefore(text, end));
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
    std::string whole = compact(event);
    if (whole.size() <= limit) {
        return whole;
    }
    // Rare, and cut text by text: the JSON value is the simpler place for it.
    return compactWithin(nlohmann::json(event), whole.size(), limit);
}

std::optional<std::string> EventWriter::compactWithin(nlohmann::json document, std::size_t wholeSize,
                                                      std::size_t limit) {
    std::string text;
    std::size_t size = wholeSize;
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
        while (size > limit && cutLongest(*group, size - limit, floor)) {
            text = dump(document);
            size = text.size();
        }
    }
    if (size > limit) {
        return std::nullopt;
    }
    if (text.empty()) {
        text = dump(document);  // it fitted whole after all
    }
    return text;
}

std::string EventWriter::array(const std::vector<EventDto>& batch, int indent) {
    return dump(nlohmann::json(batch), indent);
}

}  // namespace dto
