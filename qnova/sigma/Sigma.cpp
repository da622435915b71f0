#include "qnova/sigma/Sigma.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <variant>

namespace qnova_sigma {

namespace {

const std::string PROCESS_CREATION_CATEGORY = "process_creation";
const std::string NETWORK_CONNECTION_CATEGORY = "network_connection";

std::string replaceAll(std::string text, char from, char to) {
    for (char& c : text) {
        if (c == from) {
            c = to;
        }
    }
    return text;
}

std::string withoutFirst(std::string text, char c) {
    const std::size_t at = text.find(c);
    if (at != std::string::npos) {
        text.erase(at, 1);
    }
    return text;
}

bool isPortType(SelectionType type) {
    return type == SelectionType::DESTINATION_PORT || type == SelectionType::SOURCE_PORT;
}

// Text of a descriptive key; anything but a scalar reads as empty, so an alert
// is still raised for a rule that lacks it.
std::string scalarOrEmpty(const YAML::Node& node) {
    return node.IsDefined() && node.IsScalar() ? node.Scalar() : std::string();
}

// A substring test for the short texts of paths and arguments: a candidate
// must agree in its first and last byte before the rest is compared, which
// skips most of the places where a pattern's leading slash would stop a
// first-byte scan. Long texts go to the library's scan.
bool contains(std::string_view text, std::string_view part) {
    const std::size_t length = part.size();
    if (length > text.size()) {
        return false;
    }
    if (length <= 1 || text.size() > 256) {
        return text.find(part) != std::string_view::npos;
    }
    const char first = part.front();
    const char last = part.back();
    const char* candidate = text.data();
    const char* const end = text.data() + text.size() - length + 1;
    for (; candidate != end; ++candidate) {
        if (candidate[0] == first && candidate[length - 1] == last &&
            std::memcmp(candidate + 1, part.data() + 1, length - 2) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

Sigma::Sigma(const YAML::Node& document) : m_ruleNode(document) {
    const YAML::Node& rule = m_ruleNode.node();
    m_categoryText = rule["logsource"]["category"].as<std::string>();
    if (m_categoryText == PROCESS_CREATION_CATEGORY) {
        setProcessCreationSigmaRule();
        m_category = PROCESS_CREATION;
    } else if (m_categoryText == NETWORK_CONNECTION_CATEGORY) {
        setNetworkConnectionSigmaRule();
        m_category = NETWORK_CONNECTION;
    }
}

SelectionType Sigma::getProcessSelectionType(const std::string& key) {
    if (key == "ParentImage|endswith") {
        return SelectionType::PARENT_IMAGE;
    }
    if (key == "Image|endswith" || key == "Image|contains" || key == "OriginalFileName") {
        return SelectionType::PROCESS_IMAGE;
    }
    if (key == "CommandLine|contains") {
        return SelectionType::COMMAND_LINE_CONTAINS;
    }
    if (key == "CommandLine|contains|all") {
        return SelectionType::COMMAND_LINE_CONTAINS_ALL;
    }
    throw std::runtime_error("Invalid selection type");
}

SelectionType Sigma::getNetworkSelectionType(const std::string& key) {
    if (key == "Image|endswith" || key == "Image|contains" || key == "OriginalFileName") {
        return SelectionType::NETWORK_IMAGE;
    }
    if (key == "DestinationPort") {
        return SelectionType::DESTINATION_PORT;
    }
    if (key == "Initiated") {
        return SelectionType::INITIATED;
    }
    if (key == "SourcePort") {
        return SelectionType::SOURCE_PORT;
    }
    throw std::runtime_error("Invalid selection type");
}

std::vector<std::string> Sigma::cleanArguments(const std::string& pattern) {
    std::vector<std::string> words;
    std::size_t start = 0;
    while (start <= pattern.size()) {
        std::size_t end = pattern.find(' ', start);
        if (end == std::string::npos) {
            end = pattern.size();
        }
        if (end > start) {
            words.push_back(pattern.substr(start, end - start));
        }
        start = end + 1;
    }
    return words;
}

void Sigma::setProcessCreationSigmaRule() { compile(parseDetection(&Sigma::getProcessSelectionType)); }

void Sigma::setNetworkConnectionSigmaRule() { compile(parseDetection(&Sigma::getNetworkSelectionType)); }

// Every key of "detection" but "condition" is a block, filters and time frames
// included. The YAML library throws when a key is asked of something that is
// not a map (a sequence as "detection", a sequence inside a sequence block).
std::vector<std::vector<YAML::Node>> Sigma::parseDetection(SelectionType (*mapKey)(const std::string&)) {
    std::vector<std::vector<YAML::Node>> values;
    const YAML::Node& rule = m_ruleNode.node();
    const YAML::Node detection = rule["detection"];
    if (!detection.IsDefined()) {
        return values;
    }
    for (const auto& block : detection) {
        const std::string name = block.first.as<std::string>();
        if (name == "condition") {
            continue;
        }
        const YAML::Node value = block.second;
        std::vector<Selection> entries;
        std::vector<Condition> conditions;
        std::vector<std::size_t> items;
        std::vector<YAML::Node>& blockValues = values.emplace_back();
        const auto addEntry = [&](const YAML::Node& key, const YAML::Node& entryValue, Condition condition,
                                  std::size_t item) {
            const std::string field = key.as<std::string>();
            entries.emplace_back(name, field, mapKey(field));
            conditions.push_back(condition);
            items.push_back(item);
            blockValues.push_back(entryValue);
        };
        if (value.IsSequence()) {
            bool first = true;
            std::size_t position = 0;
            for (const auto& item : value) {
                // A plain item, as in a keyword list, has no keys and yields no entry.
                for (const auto& entry : item) {
                    addEntry(entry.first, entry.second, first ? Condition::AND : Condition::OR, position);
                    first = false;
                }
                ++position;
            }
        } else if (value.IsMap()) {
            for (const auto& entry : value) {
                addEntry(entry.first, entry.second, Condition::AND, 0);
            }
        }
        m_selections.push_back(std::move(entries));
        m_selectionConditions.push_back(std::move(conditions));
        m_selectionItems.push_back(std::move(items));
    }
    m_blockConditions.assign(m_selections.size(), Condition::AND);
    return values;
}

// The entries of every block in one table, each knowing where its item ends
// and where its converted patterns lie, so that a test walks plain arrays.
void Sigma::compile(const std::vector<std::vector<YAML::Node>>& values) {
    m_blockBegins.assign(1, 0);
    for (std::size_t block = 0; block < m_selections.size(); ++block) {
        const std::size_t first = m_entries.size();
        for (std::size_t e = 0; e < m_selections[block].size(); ++e) {
            const auto& [name, key, type] = m_selections[block][e];
            const std::size_t patternBegin = m_patternTable.size();
            // An "Initiated" value is never read; a scalar is one item, a sequence its items.
            const YAML::Node& value = values[block][e];
            if (type != SelectionType::INITIATED && value.IsSequence()) {
                for (const auto& item : value) {
                    m_patternTable.push_back(preparePattern(item, type, name + "/" + key));
                }
            } else if (type != SelectionType::INITIATED) {
                m_patternTable.push_back(preparePattern(value, type, name + "/" + key));
            }
            m_entries.push_back(Entry{type, 0, patternBegin, m_patternTable.size()});
        }
        // Entries of one item stand together, so each item ends where the
        // next item's entries, or the block's, begin.
        const std::vector<std::size_t>& items = m_selectionItems[block];
        for (std::size_t e = items.size(); e-- > 0;) {
            const bool lastOfItem = e + 1 == items.size() || items[e + 1] != items[e];
            m_entries[first + e].itemEnd = lastOfItem ? first + e + 1 : m_entries[first + e + 1].itemEnd;
        }
        m_blockBegins.push_back(m_entries.size());
    }
    m_allConverted = std::all_of(m_patternTable.begin(), m_patternTable.end(),
                                 [](const Pattern& pattern) { return pattern.error.empty(); });
}

Sigma::Pattern Sigma::preparePattern(const YAML::Node& item, SelectionType type, const std::string& entry) {
    Pattern pattern;
    try {
        if (isPortType(type)) {
            pattern.port = item.as<unsigned int>();
        } else {
            pattern.text = item.as<std::string>();
        }
    } catch (const YAML::Exception& e) {
        pattern.error = "Sigma rule value cannot be converted: " + entry + ": " + e.what();
        return pattern;
    }
    const auto forms = [](const std::string& text) {
        SlashForms spelled;
        spelled.slashed = replaceAll(text, '\\', '/');
        spelled.backslashed = replaceAll(text, '/', '\\');
        spelled.same = spelled.slashed == spelled.backslashed;
        spelled.slashedBytes = ByteSet::of(spelled.slashed);
        spelled.backslashedBytes = ByteSet::of(spelled.backslashed);
        return spelled;
    };
    if (type == SelectionType::COMMAND_LINE_CONTAINS || type == SelectionType::COMMAND_LINE_CONTAINS_ALL) {
        for (const std::string& word : cleanArguments(pattern.text)) {
            pattern.words.push_back(forms(word));
        }
    } else if (!isPortType(type)) {
        pattern.words.push_back(forms(pattern.text));
    }
    if (type == SelectionType::PARENT_IMAGE) {
        pattern.withoutFirstSlash = withoutFirst(pattern.text, '/');
        pattern.withoutFirstBackslash = withoutFirst(pattern.text, '\\');
    }
    return pattern;
}

// A test of one rule reads the payload the event's label names; the byte
// sets of its texts are found when a test first needs them and live for that
// one test.
class Sigma::EventTexts {
public:
    explicit EventTexts(const dto::EventDto& event)
        : m_event(event),
          m_process(std::get_if<ProcessCreationDto::ProcessCreation>(&event.payload)),
          m_network(std::get_if<NetworkConnectionDto::NetworkConnection>(&event.payload)) {}

    const dto::EventDto& event() const { return m_event; }
    bool holdsPayloadOf(int category) const {
        return category == PROCESS_CREATION ? m_process != nullptr : m_network != nullptr;
    }
    // Of a payload of another kind: the variant's own error, as every test
    // that reads the payload throws it.
    const ProcessCreationDto::ProcessCreation& process() const {
        return m_process != nullptr ? *m_process : std::get<ProcessCreationDto::ProcessCreation>(m_event.payload);
    }
    const NetworkConnectionDto::NetworkConnection& network() const {
        return m_network != nullptr ? *m_network : std::get<NetworkConnectionDto::NetworkConnection>(m_event.payload);
    }

    const ByteSet& executableBytes() {
        if (!m_executableKnown) {
            m_executable = ByteSet::of(m_process->executable);
            m_executableKnown = true;
        }
        return m_executable;
    }
    const ByteSet& parentBytes() {
        if (!m_parentKnown) {
            m_parent = ByteSet::of(m_process->parentExecutable);
            m_parentKnown = true;
        }
        return m_parent;
    }
    ByteSet argBytes(std::size_t arg) {
        if (arg >= KEPT_ARGS) {
            return ByteSet::of(m_process->args[arg]);
        }
        const std::uint32_t bit = std::uint32_t{1} << arg;
        if ((m_argsKnown & bit) == 0) {
            m_argBits[arg] = ByteSet::of(m_process->args[arg]).bits();
            m_argsKnown |= bit;
        }
        return ByteSet::fromBits(m_argBits[arg]);
    }

private:
    // Command lines rarely have more; later arguments are not kept.
    static constexpr std::size_t KEPT_ARGS = 32;
    const dto::EventDto& m_event;
    const ProcessCreationDto::ProcessCreation* m_process;
    const NetworkConnectionDto::NetworkConnection* m_network;
    bool m_executableKnown = false;
    bool m_parentKnown = false;
    std::uint32_t m_argsKnown = 0;
    ByteSet m_executable;
    ByteSet m_parent;
    // Filled one by one, as m_argsKnown says; left uninitialised, since most
    // tests read none of them and this object is made for every rule.
    std::uint64_t m_argBits[KEPT_ARGS];
};

bool Sigma::applyRule(const dto::EventDto& event) const {
    const bool process = m_category == PROCESS_CREATION && event.message == dto::PROCESSCREATIONLABEL;
    const bool network = m_category == NETWORK_CONNECTION && event.message == dto::NETWORKCONNECTIONLABEL;
    if (!process && !network) {
        return false;
    }
    EventTexts texts(event);
    // Only where no entry can throw (every value converted, the payload the
    // label names) may the walk skip the entries left once a verdict is settled.
    return m_allConverted && texts.holdsPayloadOf(m_category) ? blocksHold<true>(texts) : blocksHold<false>(texts);
}

// The "condition" expression is not read: every block must hold, filters too.
// A block holds when one of its items holds, and an item when all its entries
// hold (a map block is one item). Settling, the walk stops at the entry that
// settles its item, block or rule, which most rules reach at their first test.
// Otherwise every entry is tested in order, so that a value that cannot be
// converted, or a payload of another kind, fails the test whatever the other
// entries say. The flag is a template argument so that the settling walk, run
// for nearly every pair of rule and event, carries no checks it cannot need.
template <bool Settle>
bool Sigma::blocksHold(EventTexts& texts) const {
    bool rule = true;
    for (std::size_t block = 0; block < m_blockConditions.size(); ++block) {
        const std::size_t end = m_blockBegins[block + 1];
        std::size_t entry = m_blockBegins[block];
        bool blockResult = entry == end;
        while (entry < end && !(Settle && blockResult)) {
            const std::size_t itemEnd = m_entries[entry].itemEnd;
            bool item = true;
            for (; entry < itemEnd && (item || !Settle); ++entry) {
                item = entryHolds<Settle>(texts, m_entries[entry]) && item;
            }
            entry = itemEnd;
            blockResult = blockResult || item;
        }
        rule = m_blockConditions[block] == Condition::AND ? rule && blockResult : rule || blockResult;
        if (Settle && !rule) {
            return false;  // every block condition is AND: no later block can make the rule hold
        }
    }
    return rule;
}

// Items are checked in order as they are reached, so a list settled by an
// earlier item never fails on a later unconvertible one.
template <bool Settle, typename PatternHolds>
bool Sigma::anyPatternHolds(const Entry& entry, const PatternHolds& holds) const {
    for (std::size_t p = entry.patternBegin; p < entry.patternEnd; ++p) {
        const Pattern& pattern = m_patternTable[p];
        if (!Settle && !pattern.error.empty()) {
            throw std::invalid_argument(pattern.error);
        }
        if (holds(pattern)) {
            return true;
        }
    }
    return false;
}

// A test that reads the payload takes it before its first value, so an event
// whose payload is of another kind fails it even when its list is empty.
template <bool Settle>
bool Sigma::entryHolds(EventTexts& texts, const Entry& entry) const {
    switch (entry.type) {
        case SelectionType::PARENT_IMAGE:
            texts.process();
            return anyPatternHolds<Settle>(entry, [&](const Pattern& p) { return processParentImageExists(texts, p); });
        case SelectionType::PROCESS_IMAGE:
            texts.process();
            return anyPatternHolds<Settle>(entry, [&](const Pattern& p) { return processImageExists(texts, p); });
        case SelectionType::COMMAND_LINE_CONTAINS:
            texts.process();
            return anyPatternHolds<Settle>(entry,
                                           [&](const Pattern& p) { return processCommandLineArgExists(texts, p); });
        case SelectionType::COMMAND_LINE_CONTAINS_ALL:
            texts.process();
            return !anyPatternHolds<Settle>(entry,
                                            [&](const Pattern& p) { return !processCommandLineArgExists(texts, p); });
        case SelectionType::NETWORK_IMAGE:
            return anyPatternHolds<Settle>(entry,
                                           [&](const Pattern& p) { return networkImageExists(texts.event(), p); });
        case SelectionType::DESTINATION_PORT: {
            const std::uint32_t port = static_cast<std::uint32_t>(texts.network().destinationPort);
            return anyPatternHolds<Settle>(entry, [&](const Pattern& p) { return port == p.port; });
        }
        case SelectionType::SOURCE_PORT: {
            const std::uint32_t port = static_cast<std::uint32_t>(texts.network().sourcePort);
            return anyPatternHolds<Settle>(entry, [&](const Pattern& p) { return port == p.port; });
        }
        case SelectionType::INITIATED:
            return true;
    }
    return false;
}

inline bool Sigma::containsEither(std::string_view text, const ByteSet& bytes, const SlashForms& forms) {
    return (bytes.includes(forms.slashedBytes) && contains(text, forms.slashed)) ||
           (!forms.same && bytes.includes(forms.backslashedBytes) && contains(text, forms.backslashed));
}

// "endswith" and "contains" alike are substring tests, in either slash spelling.
inline bool Sigma::processImageExists(EventTexts& texts, const Pattern& pattern) {
    return containsEither(texts.process().executable, texts.executableBytes(), pattern.words.front());
}

// A parent may be recorded by its bare name: "\bash" and "/bash" also match "bash".
bool Sigma::processParentImageExists(EventTexts& texts, const Pattern& pattern) {
    const std::string& parent = texts.process().parentExecutable;
    return containsEither(parent, texts.parentBytes(), pattern.words.front()) ||
           parent == pattern.withoutFirstSlash || parent == pattern.withoutFirstBackslash;
}

// The words must stand in consecutive arguments; every start is tried, so a
// decoy argument holding the first word earlier cannot hide the real run.
bool Sigma::processCommandLineArgExists(EventTexts& texts, const Pattern& pattern) {
    const std::vector<SlashForms>& words = pattern.words;
    const std::vector<std::string>& args = texts.process().args;
    if (words.empty()) {
        return true;
    }
    if (words.size() > args.size()) {
        return false;
    }
    for (std::size_t start = 0; start + words.size() <= args.size(); ++start) {
        bool run = true;
        for (std::size_t w = 0; w < words.size() && run; ++w) {
            run = containsEither(args[start + w], texts.argBytes(start + w), words[w]);
        }
        if (run) {
            return true;
        }
    }
    return false;
}

// The connecting process is the last element of the provenance chain, which
// only the provenance service adds; without it the image cannot be known.
bool Sigma::networkImageExists(const dto::EventDto& event, const Pattern& pattern) {
    const auto* provenance = std::get_if<ProvenanceDto::Provenance>(&event.analysisPayload);
    if (provenance == nullptr || provenance->parentProcesses.empty()) {
        return false;
    }
    const std::string& image = provenance->parentProcesses.back().second;
    return containsEither(image, ByteSet::of(image), pattern.words.front());
}

Rule Sigma::emitRule() const {
    const YAML::Node& rule = m_ruleNode.node();
    Rule result;
    result.author = scalarOrEmpty(rule["author"]);
    result.category = m_categoryText;
    result.id = scalarOrEmpty(rule["id"]);
    result.title = scalarOrEmpty(rule["title"]);
    result.level = scalarOrEmpty(rule["level"]);
    return result;
}

}  // namespace qnova_sigma
