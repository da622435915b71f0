#include "qnova/sigma/Sigma.h"

#include <stdexcept>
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
        std::vector<Patterns> patterns;
        const auto addEntry = [&](const YAML::Node& key, const YAML::Node& entryValue, Condition condition,
                                  std::size_t item) {
            const std::string field = key.as<std::string>();
            const SelectionType type = mapKey(field);
            entries.emplace_back(name, field, type);
            conditions.push_back(condition);
            items.push_back(item);
            patterns.push_back(preparePatterns(entryValue, type));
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
        for (const Patterns& entryPatterns : patterns) {
            for (const Pattern& pattern : entryPatterns) {
                m_allConverted = m_allConverted && pattern.converted;
            }
        }
        m_patterns.push_back(std::move(patterns));
    }
    m_blockConditions.assign(m_selections.size(), Condition::AND);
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
        SlashForms spelled{replaceAll(text, '\\', '/'), replaceAll(text, '/', '\\')};
        spelled.same = spelled.slashed == spelled.backslashed;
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

// The "condition" expression is not read: every block must hold, filters too.
// A block holds when one of its items holds, and an item when all its entries
// hold (a map block is one item). Every entry is evaluated, so a value that
// cannot be converted is found whatever the other entries say. Where no entry
// can throw (every value converted, the payload the rule's tests read), the
// outcome cannot depend on the entries left once it is settled, and they are
// skipped: most rules are settled by their first test.
bool Sigma::evaluateBlocks(const dto::EventDto& event) const {
    const bool payloadFits = m_category == PROCESS_CREATION
                                 ? std::holds_alternative<ProcessCreationDto::ProcessCreation>(event.payload)
                                 : std::holds_alternative<NetworkConnectionDto::NetworkConnection>(event.payload);
    const bool stopEarly = m_allConverted && payloadFits;
    bool rule = true;
    for (std::size_t block = 0; block < m_selections.size(); ++block) {
        const bool isAnd = m_blockConditions[block] == Condition::AND;
        if (stopEarly && isAnd != rule) {
            continue;  // AND with a false rule stays false, OR with a true one true
        }
        const std::vector<std::size_t>& items = m_selectionItems[block];
        bool blockResult = items.empty();
        std::size_t entry = 0;
        while (entry < items.size() && !(stopEarly && blockResult)) {
            const std::size_t item = items[entry];
            bool itemResult = true;
            for (; entry < items.size() && items[entry] == item; ++entry) {
                if ((itemResult || !stopEarly) && !entryHolds(event, block, entry)) {
                    itemResult = false;
                }
            }
            blockResult = blockResult || itemResult;
        }
        rule = isAnd ? rule && blockResult : rule || blockResult;
    }
    return rule;
}

bool Sigma::entryHolds(const dto::EventDto& event, std::size_t block, std::size_t entry) const {
    // Named members, not a structured binding: clang before 16 cannot capture
    // a binding in the lambdas below, and the fuzz targets build with clang.
    const Selection& selection = m_selections[block][entry];
    const std::string& name = std::get<0>(selection);
    const std::string& key = std::get<1>(selection);
    const SelectionType type = std::get<2>(selection);
    const Patterns& patterns = m_patterns[block][entry];
    const auto check = [&](const Pattern& pattern) {
        if (!pattern.converted) {
            throw std::invalid_argument("Sigma rule value cannot be converted: " + name + "/" + key + ": " +
                                        pattern.error);
        }
    };
    // Items are checked in order as they are reached, so a list settled by an
    // earlier item never fails on a later unconvertible one.
    const auto any = [&](auto&& test) {
        for (const Pattern& pattern : patterns) {
            check(pattern);
            if (test(pattern)) {
                return true;
            }
        }
        return false;
    };
    const auto every = [&](auto&& test) {
        for (const Pattern& pattern : patterns) {
            check(pattern);
            if (!test(pattern)) {
                return false;
            }
        }
        return true;
    };

    switch (type) {
        case SelectionType::PARENT_IMAGE: {
            const auto& process = std::get<ProcessCreationDto::ProcessCreation>(event.payload);
            return any([&](const Pattern& p) { return processParentImageExists(process, p); });
        }
        case SelectionType::PROCESS_IMAGE: {
            const auto& process = std::get<ProcessCreationDto::ProcessCreation>(event.payload);
            return any([&](const Pattern& p) { return processImageExists(process, p); });
        }
        case SelectionType::COMMAND_LINE_CONTAINS: {
            const auto& process = std::get<ProcessCreationDto::ProcessCreation>(event.payload);
            return any([&](const Pattern& p) { return processCommandLineArgExists(process, p); });
        }
        case SelectionType::COMMAND_LINE_CONTAINS_ALL: {
            const auto& process = std::get<ProcessCreationDto::ProcessCreation>(event.payload);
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

namespace {

bool containsEither(const std::string& text, const std::string& slashed, const std::string& backslashed, bool same) {
    return text.find(slashed) != std::string::npos || (!same && text.find(backslashed) != std::string::npos);
}

}  // namespace

// "endswith" and "contains" alike are substring tests, in either slash spelling.
bool Sigma::processImageExists(const ProcessCreationDto::ProcessCreation& process, const Pattern& pattern) {
    const SlashForms& forms = pattern.words.front();
    return containsEither(process.executable, forms.slashed, forms.backslashed, forms.same);
}

// A parent may be recorded by its bare name: "\bash" and "/bash" also match "bash".
bool Sigma::processParentImageExists(const ProcessCreationDto::ProcessCreation& process, const Pattern& pattern) {
    const SlashForms& forms = pattern.words.front();
    const std::string& parent = process.parentExecutable;
    return containsEither(parent, forms.slashed, forms.backslashed, forms.same) ||
           parent == pattern.withoutFirstSlash || parent == pattern.withoutFirstBackslash;
}

// The words must stand in consecutive arguments; every start is tried, so a
// decoy argument holding the first word earlier cannot hide the real run.
bool Sigma::processCommandLineArgExists(const ProcessCreationDto::ProcessCreation& process, const Pattern& pattern) {
    const std::vector<SlashForms>& words = pattern.words;
    const std::vector<std::string>& args = process.args;
    if (words.empty()) {
        return true;
    }
    if (words.size() > args.size()) {
        return false;
    }
    for (std::size_t start = 0; start + words.size() <= args.size(); ++start) {
        bool run = true;
        for (std::size_t w = 0; w < words.size() && run; ++w) {
            run = containsEither(args[start + w], words[w].slashed, words[w].backslashed, words[w].same);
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
    const SlashForms& forms = pattern.words.front();
    return containsEither(provenance->parentProcesses.back().second, forms.slashed, forms.backslashed,
                          forms.same);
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
