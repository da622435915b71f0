#pragma once
// One loaded Sigma rule (process_creation or network_connection) and its test
// against one event. A value: built on the start-up thread, then only read by
// the Sigma service's thread.
//
// The rule owns its document: yaml-cpp nodes share their data and assigning
// one node to another rewrites the data every sharer sees, so copies clone the
// document and assignment rebinds instead of assigning through the node. The
// document is read only through const nodes, since a non-const lookup inserts
// what it does not find. The values under the detection keys are converted
// and prepared once, at load, with the kinds of byte each pattern holds, so
// that most patterns are ruled out without a search; a value the YAML library
// cannot convert is kept as such and fails the test that reaches it, as a
// conversion at test time would.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "dto/EventDto.h"
#include "qnova/sigma/ByteSet.h"
#include "qnova/sigma/Condition.h"
#include "qnova/sigma/Rule.h"
#include "qnova/sigma/SelectionType.h"

namespace qnova_sigma {

class Sigma {
public:
    // (block name, field key, selection type) of one detection entry.
    using Selection = std::tuple<std::string, std::string, SelectionType>;

    static constexpr int PROCESS_CREATION = 0;
    static constexpr int NETWORK_CONNECTION = 1;
    static constexpr int OTHER_CATEGORY = -1;

    // Builds the rule from a loaded document, which it clones. Throws the YAML
    // library's error when "logsource"."category" is not text or the detection
    // has an unreadable shape, and std::runtime_error "Invalid selection type"
    // for a field key outside the rule category's mapping.
    explicit Sigma(const YAML::Node& document);

    // The key mappings; exact, case-sensitive whole-key comparisons.
    static SelectionType getProcessSelectionType(const std::string& key);
    static SelectionType getNetworkSelectionType(const std::string& key);
    // The words of a command-line pattern: split at each space, empty pieces dropped.
    static std::vector<std::string> cleanArguments(const std::string& pattern);

    // Whether the rule matches the event. Throws std::invalid_argument when a
    // test reaches a detection value that could not be converted.
    bool applyRule(const dto::EventDto& event) const;

    // The descriptive keys; a missing, null or non-scalar one reads as empty.
    Rule emitRule() const;

    // PROCESS_CREATION, NETWORK_CONNECTION or OTHER_CATEGORY.
    int category() const { return m_category; }
    // One element per detection block, in document order; inside, one per entry.
    const std::vector<std::vector<Selection>>& selections() const { return m_selections; }
    // Per entry: AND for a map block's entries and a sequence block's first
    // entry, OR for the later entries of a sequence block.
    const std::vector<std::vector<Condition>>& selectionConditions() const { return m_selectionConditions; }
    // One AND per block.
    const std::vector<Condition>& blockConditions() const { return m_blockConditions; }
    // Per entry: the position of the sequence item that holds it (0 in a map
    // block). Entries of one item must all hold; one item holding is enough.
    const std::vector<std::vector<std::size_t>>& selectionItems() const { return m_selectionItems; }

private:
    // The rule's own document: a copy clones it, an assignment rebinds to a
    // clone, a move hands it over; nothing ever assigns through the node.
    class Document {
    public:
        explicit Document(const YAML::Node& node) : m_node(YAML::Clone(node)) {}
        Document(const Document& other) : m_node(YAML::Clone(other.m_node)) {}
        Document(Document&& other) noexcept { take(other); }
        Document& operator=(const Document& other) {
            if (this != &other) {
                m_node.reset(YAML::Clone(other.m_node));
            }
            return *this;
        }
        Document& operator=(Document&& other) noexcept {
            if (this != &other) {
                take(other);
            }
            return *this;
        }
        ~Document() = default;
        const YAML::Node& node() const { return m_node; }

    private:
        void take(Document& other) noexcept {
            m_node.reset(other.m_node);
            other.m_node.reset();
        }
        YAML::Node m_node;
    };

    // A pattern in its two spellings: backslashes turned into slashes, and the reverse.
    struct SlashForms {
        std::string slashed;
        std::string backslashed;
        bool same = false;  // no slash of either kind: one search does for both
        ByteSet slashedBytes;
        ByteSet backslashedBytes;
    };
    // An event's payload and the byte sets of its texts, for one test of one rule.
    class EventTexts;
    // One converted item of an entry's value.
    struct Pattern {
        std::string error;              // why the test that reaches it fails; empty once converted
        std::string text;               // image patterns
        std::vector<SlashForms> words;  // image: the whole text; command line: one per word
        std::string withoutFirstSlash;  // parent image: bare-name spellings
        std::string withoutFirstBackslash;
        std::uint32_t port = 0;
    };
    // One detection entry in the flat table that matching walks.
    struct Entry {
        SelectionType type;
        std::size_t itemEnd;       // the first entry past this entry's sequence item (or map block)
        std::size_t patternBegin;  // its patterns in m_patternTable
        std::size_t patternEnd;
    };

    void setProcessCreationSigmaRule();
    void setNetworkConnectionSigmaRule();
    // Fills the model tables; returns each entry's value, in the same shape.
    std::vector<std::vector<YAML::Node>> parseDetection(SelectionType (*mapKey)(const std::string&));
    // Builds the flat table from the model tables and the entries' values.
    void compile(const std::vector<std::vector<YAML::Node>>& values);
    // `entry` ("block/key") names the value in the error of one that cannot be converted.
    static Pattern preparePattern(const YAML::Node& item, SelectionType type, const std::string& entry);

    // Settle: stop once the verdict is settled, for rules and events where no
    // entry can throw; otherwise every entry is tested.
    template <bool Settle>
    bool blocksHold(EventTexts& texts) const;
    template <bool Settle>
    bool entryHolds(EventTexts& texts, const Entry& entry) const;
    // Unless settling, throws std::invalid_argument at the first unconvertible
    // pattern it reaches.
    template <bool Settle, typename PatternHolds>
    bool anyPatternHolds(const Entry& entry, const PatternHolds& holds) const;

    // Either spelling of a pattern in `text`, whose bytes are `bytes`.
    static bool containsEither(std::string_view text, const ByteSet& bytes, const SlashForms& forms);
    static bool processImageExists(EventTexts& texts, const Pattern& pattern);
    static bool processParentImageExists(EventTexts& texts, const Pattern& pattern);
    static bool processCommandLineArgExists(EventTexts& texts, const Pattern& pattern);
    static bool networkImageExists(const dto::EventDto& event, const Pattern& pattern);

    Document m_ruleNode;
    std::vector<std::vector<Selection>> m_selections;
    std::vector<std::vector<Condition>> m_selectionConditions;
    std::vector<Condition> m_blockConditions;
    int m_category = OTHER_CATEGORY;
    std::string m_categoryText;
    std::vector<std::vector<std::size_t>> m_selectionItems;
    // Compiled once from the tables above.
    std::vector<Entry> m_entries;            // every block's entries, blocks in order
    std::vector<std::size_t> m_blockBegins;  // per block its first entry, then the end of the last
    std::vector<Pattern> m_patternTable;     // every entry's patterns, entries in order
    bool m_allConverted = true;              // no pattern failed to convert
};

}  // namespace qnova_sigma
