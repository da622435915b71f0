#include "qnova/sigma/Sigma.h"

#include <cstring>
#include <iterator>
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

void Sigma::setProcessCreationSigmaRule() { parseDetection(&Sigma::getProcessSelectionType); }

void Sigma::setNetworkConnectionSigmaRule() { parseDetection(&Sigma::getNetworkSelectionType); }

// Every key of "detection" but "condition" is a block, filters and time frames
// included. The YAML library throws when a key is asked of something that is
// not a map (a sequence as "detection", a sequence inside a sequence block).
void Sigma::parseDetection(SelectionType (*mapKey)(const std::string&)) {
    const YAML::Node& rule = m_ruleNode.node();
    const YAML::Node detection = rule["detection"];
    m_blockBegins.assign(1, 0);
    if (!detection.IsDefined()) {
        return;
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
        const std::size_t firstEntry = m_entries.size();
        const auto addEntry = [&](const YAML::Node& key, const YAML::Node& entryValue, Condition condition,
                                  std::size_t item) {
            const std::string field = key.as<std::string>();
            const SelectionType type = mapKey(field);
            entries.emplace_back(name, field, type);
            conditions.push_back(condition);
            items.push_back(item);
            Patterns patterns = preparePatterns(entryValue, type);
            const std::size_t patternBegin = m_patternTable.size();
            m_patternTable.insert(m_patternTable.end(), std::make_move_iterator(patterns.begin()),
                                  std::make_move_iterator(patterns.end()));
            m_entries.push_back(Entry{type, 0, patternBegin, m_patternTable.size()});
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
        // Entries of one item stand together, so each item ends where the
        // next item's entries, or the block's, begin.
        for (std::size_t e = m_entries.size(); e-- > firstEntry;) {
            const std::size_t local = e - firstEntry;
            const bool lastOfItem = local + 1 == items.size() || items[local + 1] != items[local];
            m_entries[e].itemEnd = lastOfItem ? e + 1 : m_entries[e + 1].itemEnd;
        }
        m_blockBegins.push_back(m_entries.size());
        m_selections.push_back(std::move(entries));
        m_selectionConditions.push_back(std::move(conditions));
        m_selectionItems.push_back(std::move(items));
    }
    m_blockConditions.assign(m_selections.size(), Condition::AND);
    for (const Pattern& pattern : m_patternTable) {
        m_allConverted = m_allConverted && pattern.converted;
    }
}

Sigma::Patterns Sigma::preparePatterns(const YAML::Node& value, SelectionType type) {
    Patterns patterns;
    if (type == SelectionType::INITIATED) {
        return patterns;  // its value is never read
    }
    if (value.IsSequence()) {
        for (const auto& item : value) {
            patterns.push_back(preparePattern(item, type));
        }
    } else {
        patterns.push_back(preparePattern(value, type));
    }
    return patterns;
}

Sigma::Pattern Sigma::preparePattern(const YAML::Node& item, SelectionType type) {
    Pattern pattern;
    try {
        if (isPortType(type)) {
            pattern.port = item.as<unsigned int>();
        } else {
            pattern.text = item.as<std::string>();
        }
    } catch (const YAML::Exception& e) {
        pattern.error = e.what();
        return pattern;
    }
    pattern.converted = true;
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

bool Sigma::applyRule(const dto::EventDto& event) const {
    if (m_category == PROCESS_CREATION && event.message == dto::PROCESSCREATIONLABEL) {
        return evaluateBlocks(event);
    }
    if (m_category == NETWORK_CONNECTION && event.message == dto::NETWORKCONNECTIONLABEL) {
        return evaluateBlocks(event);
    }
    return false;
}

class Sigma::ProcessTexts {
public:
    explicit ProcessTexts(const ProcessCreationDto::ProcessCreation& process) : m_process(process) {}

    const ProcessCreationDto::ProcessCreation& process() const { return m_process; }
    const ByteSet& executableBytes() {
        if (!m_executableKnown) {
            m_executable = ByteSet::of(m_process.executable);
            m_executableKnown = true;
        }
        return m_executable;
    }
    const ByteSet& parentBytes() {
        if (!m_parentKnown) {
            m_parent = ByteSet::of(m_process.parentExecutable);
            m_parentKnown = true;
        }
        return m_parent;
    }
    ByteSet argBytes(std::size_t arg) {
        if (arg >= KEPT_ARGS) {
            return ByteSet::of(m_process.args[arg]);
        }
        const std::uint32_t bit = std::uint32_t{1} << arg;
        if ((m_argsKnown & bit) == 0) {
            m_argBits[arg] = ByteSet::of(m_process.args[arg]).bits();
            m_argsKnown |= bit;
        }
        return ByteSet::fromBits(m_argBits[arg]);
    }

private:
    // Command lines rarely have more; later arguments are not kept.
    static constexpr std::size_t KEPT_ARGS = 32;
    const ProcessCreationDto::ProcessCreation& m_process;
    bool m_executableKnown = false;
    bool m_parentKnown = false;
    std::uint32_t m_argsKnown = 0;
    ByteSet m_executable;
    ByteSet m_parent;
    // Filled one by one, as m_argsKnown says; left uninitialised, since most
    // tests read none of them and this object is made for every rule.
    std::uint64_t m_argBits[KEPT_ARGS];
};

inline bool Sigma::containsEither(std::string_view text, const ByteSet& bytes, const SlashForms& forms) {
    return (bytes.includes(forms.slashedBytes) && contains(text, forms.slashed)) ||
           (!forms.same && bytes.includes(forms.backslashedBytes) && contains(text, forms.backslashed));
}

// "endswith" and "contains" alike are substring tests, in either slash spelling.
inline bool Sigma::processImageExists(ProcessTexts& process, const Pattern& pattern) {
    return containsEither(process.process().executable, process.executableBytes(), pattern.words.front());
}

// A parent may be recorded by its bare name: "\bash" and "/bash" also match "bash".
bool Sigma::processParentImageExists(ProcessTexts& process, const Pattern& pattern) {
    const std::string& parent = process.process().parentExecutable;
    return containsEither(parent, process.parentBytes(), pattern.words.front()) ||
           parent == pattern.withoutFirstSlash || parent == pattern.withoutFirstBackslash;
}

// The words must stand in consecutive arguments; every start is tried, so a
// decoy argument holding the first word earlier cannot hide the real run.
bool Sigma::processCommandLineArgExists(ProcessTexts& process, const Pattern& pattern) {
    const std::vector<SlashForms>& words = pattern.words;
    const std::vector<std::string>& args = process.process().args;
    if (words.empty()) {
        return true;
    }
    if (words.size() > args.size()) {
        return false;
    }
    for (std::size_t start = 0; start + words.size() <= args.size(); ++start) {
        bool run = true;
        for (std::size_t w = 0; w < words.size() && run; ++w) {
            run = containsEither(args[start + w], process.argBytes(start + w), words[w]);
        }
        if (run) {
            return true;
        }
    }
    return false;
}

// The "condition" expression is not read: every block must hold, filters too.
// A block holds when one of its items holds, and an item when all its entries
// hold (a map block is one item). Where no entry can throw (every value
// converted, the payload the rule's tests read), the outcome cannot depend on
// the entries left once it is settled, and they are skipped: most rules are
// settled by their first test. Otherwise every entry is evaluated, so a value
// that cannot be converted is found whatever the other entries say.
bool Sigma::evaluateBlocks(const dto::EventDto& event) const {
    if (m_allConverted) {
        if (m_category == PROCESS_CREATION) {
            if (const auto* process = std::get_if<ProcessCreationDto::ProcessCreation>(&event.payload)) {
                ProcessTexts texts(*process);
                return blocksHoldSettling([&](const Entry& entry) { return processEntryHolds(texts, entry); });
            }
        } else if (const auto* network = std::get_if<NetworkConnectionDto::NetworkConnection>(&event.payload)) {
            return blocksHoldSettling(
                [&](const Entry& entry) { return networkEntryHolds(event, *network, entry); });
        }
    }
    return evaluateEveryEntry(event);
}

bool Sigma::evaluateEveryEntry(const dto::EventDto& event) const {
    bool rule = true;
    for (std::size_t block = 0; block < m_selections.size(); ++block) {
        const std::vector<std::size_t>& items = m_selectionItems[block];
        bool blockResult = items.empty();
        std::size_t entry = 0;
        while (entry < items.size()) {
            const std::size_t item = items[entry];
            bool itemResult = true;
            for (; entry < items.size() && items[entry] == item; ++entry) {
                if (!entryHolds(event, block, entry)) {
                    itemResult = false;
                }
            }
            blockResult = blockResult || itemResult;
        }
        rule = m_blockConditions[block] == Condition::AND ? rule && blockResult : rule || blockResult;
    }
    return rule;
}

// Every block condition is AND (see parseDetection): the first block that
// does not hold settles the rule.
template <typename EntryHolds>
bool Sigma::blocksHoldSettling(const EntryHolds& holds) const {
    for (std::size_t block = 0; block + 1 < m_blockBegins.size(); ++block) {
        const std::size_t end = m_blockBegins[block + 1];
        std::size_t entry = m_blockBegins[block];
        bool blockResult = entry == end;
        while (entry < end && !blockResult) {
            const Entry& current = m_entries[entry];
            if (holds(current)) {
                ++entry;
                blockResult = entry == current.itemEnd;  // the item's last entry held
            } else {
                entry = current.itemEnd;  // on to the next item
            }
        }
        if (!blockResult) {
            return false;
        }
    }
    return true;
}

template <typename PatternHolds>
bool Sigma::anyPatternHolds(const Entry& entry, const PatternHolds& holds) const {
    for (std::size_t p = entry.patternBegin; p < entry.patternEnd; ++p) {
        if (holds(m_patternTable[p])) {
            return true;
        }
    }
    return false;
}

bool Sigma::processEntryHolds(ProcessTexts& process, const Entry& entry) const {
    switch (entry.type) {
        case SelectionType::PARENT_IMAGE:
            return anyPatternHolds(entry, [&](const Pattern& p) { return processParentImageExists(process, p); });
        case SelectionType::PROCESS_IMAGE:
            return anyPatternHolds(entry, [&](const Pattern& p) { return processImageExists(process, p); });
        case SelectionType::COMMAND_LINE_CONTAINS:
            return anyPatternHolds(entry, [&](const Pattern& p) { return processCommandLineArgExists(process, p); });
        case SelectionType::COMMAND_LINE_CONTAINS_ALL:
            return !anyPatternHolds(entry,
                                    [&](const Pattern& p) { return !processCommandLineArgExists(process, p); });
        default:
            return false;  // the process key mapping gives no other type
    }
}

bool Sigma::networkEntryHolds(const dto::EventDto& event, const NetworkConnectionDto::NetworkConnection& network,
                              const Entry& entry) const {
    switch (entry.type) {
        case SelectionType::NETWORK_IMAGE:
            return anyPatternHolds(entry, [&](const Pattern& p) { return networkImageExists(event, p); });
        case SelectionType::DESTINATION_PORT:
            return anyPatternHolds(
                entry, [&](const Pattern& p) { return static_cast<std::uint32_t>(network.destinationPort) == p.port; });
        case SelectionType::SOURCE_PORT:
            return anyPatternHolds(
                entry, [&](const Pattern& p) { return static_cast<std::uint32_t>(network.sourcePort) == p.port; });
        case SelectionType::INITIATED:
            return true;
        default:
            return false;  // the network key mapping gives no other type
    }
}

bool Sigma::entryHolds(const dto::EventDto& event, std::size_t block, std::size_t entry) const {
    // Named members, not a structured binding: clang before 16 cannot capture
    // a binding in the lambdas below, and the fuzz targets build with clang.
    const Selection& selection = m_selections[block][entry];
    const std::string& name = std::get<0>(selection);
    const std::string& key = std::get<1>(selection);
    const SelectionType type = std::get<2>(selection);
    const Entry& flat = m_entries[m_blockBegins[block] + entry];
    const auto first = m_patternTable.begin() + static_cast<std::ptrdiff_t>(flat.patternBegin);
    const auto last = m_patternTable.begin() + static_cast<std::ptrdiff_t>(flat.patternEnd);
    const auto check = [&](const Pattern& pattern) {
        if (!pattern.converted) {
            throw std::invalid_argument("Sigma rule value cannot be converted: " + name + "/" + key + ": " +
                                        pattern.error);
        }
    };
    // Items are checked in order as they are reached, so a list settled by an
    // earlier item never fails on a later unconvertible one.
    const auto any = [&](auto&& test) {
        for (auto pattern = first; pattern != last; ++pattern) {
            check(*pattern);
            if (test(*pattern)) {
                return true;
            }
        }
        return false;
    };
    const auto every = [&](auto&& test) {
        for (auto pattern = first; pattern != last; ++pattern) {
            check(*pattern);
            if (!test(*pattern)) {
                return false;
            }
        }
        return true;
    };

    switch (type) {
        case SelectionType::PARENT_IMAGE: {
            ProcessTexts process(std::get<ProcessCreationDto::ProcessCreation>(event.payload));
            return any([&](const Pattern& p) { return processParentImageExists(process, p); });
        }
        case SelectionType::PROCESS_IMAGE: {
            ProcessTexts process(std::get<ProcessCreationDto::ProcessCreation>(event.payload));
            return any([&](const Pattern& p) { return processImageExists(process, p); });
        }
        case SelectionType::COMMAND_LINE_CONTAINS: {
            ProcessTexts process(std::get<ProcessCreationDto::ProcessCreation>(event.payload));
            return any([&](const Pattern& p) { return processCommandLineArgExists(process, p); });
        }
        case SelectionType::COMMAND_LINE_CONTAINS_ALL: {
            ProcessTexts process(std::get<ProcessCreationDto::ProcessCreation>(event.payload));
            return every([&](const Pattern& p) { return processCommandLineArgExists(process, p); });
        }
        case SelectionType::NETWORK_IMAGE:
            return any([&](const Pattern& p) { return networkImageExists(event, p); });
        case SelectionType::DESTINATION_PORT: {
            const auto& network = std::get<NetworkConnectionDto::NetworkConnection>(event.payload);
            return any([&](const Pattern& p) {
                return static_cast<std::uint32_t>(network.destinationPort) == p.port;
            });
        }
        case SelectionType::SOURCE_PORT: {
            const auto& network = std::get<NetworkConnectionDto::NetworkConnection>(event.payload);
            return any([&](const Pattern& p) { return static_cast<std::uint32_t>(network.sourcePort) == p.port; });
        }
        case SelectionType::INITIATED:
            return true;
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
