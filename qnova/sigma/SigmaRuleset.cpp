#include "qnova/sigma/SigmaRuleset.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include "qnova/lib/utils/Diagnostics.h"
#include "qnova/lib/utils/Utf8.h"

namespace qnova_sigma {

namespace {

// Aliases let a few lines of YAML stand for more nodes than memory holds; the
// YAML library keeps one copy of each, but every walk over the document
// (the detection parse, a conversion of a value) visits them all. No rule
// written to detect something repeats anything this often.
constexpr std::uint64_t MAX_NODES_ADDED_BY_ALIASES = 100000;

// Counts, from the parser's events, the nodes of a document as written and as
// a walk that expands every alias visits them.
class AliasExpansion : public YAML::EventHandler {
public:
    // Nodes that the aliases add to those written; saturates.
    std::uint64_t added() const { return m_expanded.back() - std::min(m_written, m_expanded.back()); }

    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override { leaf(anchor); }
    void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t anchor, const std::string&) override {
        leaf(anchor);
    }
    // An alias of a node still open (one inside itself) stands for no end of nodes.
    void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
        add(anchor < m_sizes.size() ? m_sizes[anchor] : UNBOUNDED);
    }
    void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                         YAML::EmitterStyle::value) override {
        open(anchor);
    }
    void OnSequenceEnd() override { close(); }
    void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor, YAML::EmitterStyle::value) override {
        open(anchor);
    }
    void OnMapEnd() override { close(); }

private:
    static constexpr std::uint64_t UNBOUNDED = std::numeric_limits<std::uint64_t>::max();

    void add(std::uint64_t nodes) {
        std::uint64_t& count = m_expanded.back();
        count = nodes > UNBOUNDED - count ? UNBOUNDED : count + nodes;
    }
    void anchored(YAML::anchor_t anchor, std::uint64_t nodes) {
        if (anchor != YAML::NullAnchor) {
            m_sizes.resize(std::max<std::size_t>(m_sizes.size(), anchor + 1), UNBOUNDED);
            m_sizes[anchor] = nodes;
        }
    }
    void leaf(YAML::anchor_t anchor) {
        ++m_written;
        add(1);
        anchored(anchor, 1);
    }
    void open(YAML::anchor_t anchor) {
        ++m_written;
        m_expanded.push_back(1);
        m_anchors.push_back(anchor);
    }
    void close() {
        const std::uint64_t nodes = m_expanded.back();
        m_expanded.pop_back();
        anchored(m_anchors.back(), nodes);
        m_anchors.pop_back();
        add(nodes);
    }

    std::uint64_t m_written = 0;
    std::vector<std::uint64_t> m_expanded{0};  // per open collection, the document's root first
    std::vector<YAML::anchor_t> m_anchors;     // per open collection
    std::vector<std::uint64_t> m_sizes;        // expanded nodes by anchor
};

// The rule file's first document. Its own failures name the file; the YAML
// library's do not.
YAML::Node loadRuleFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw YAML::BadFile(path);
    }
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (!qnova_lib::Utf8::isValid(text)) {
        // The YAML library reads each bad byte as U+FFFD, so a pattern that
        // holds one is not the text its author wrote and may never match.
        qnova_lib::reporter().report("sigma rule text " + path,
                                     "Sigma rule file is not valid UTF-8; its bad bytes read as U+FFFD: " + path);
    }
    try {
        std::istringstream events(text);
        AliasExpansion expansion;
        YAML::Parser(events).HandleNextDocument(expansion);
        if (expansion.added() > MAX_NODES_ADDED_BY_ALIASES) {
            throw std::runtime_error("Sigma rule file expands its aliases too many times over: " + path);
        }
        return YAML::Load(text);
    } catch (const YAML::DeepRecursion&) {
        throw std::runtime_error("Sigma rule file nests too deeply: " + path);
    }
}

}  // namespace

SigmaRuleset::SigmaRuleset(std::string folder) : m_folderPath(std::move(folder)) {}

std::vector<Sigma> SigmaRuleset::getSigmaRules() {
    std::vector<Sigma> rules;
    for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(m_folderPath)) {
        const std::string path = entry.path().string();
        // Regular files only (links followed): opening a FIFO or a device
        // would block start-up or read something that is no rule. A rule that
        // is silently not loaded is a detection silently lost: say which.
        std::error_code error;
        const std::filesystem::file_status status = entry.status(error);
        if (status.type() == std::filesystem::file_type::not_found) {
            qnova_lib::reporter().report("sigma rules folder entry " + path,
                                         "Sigma rules folder: skipped a link that leads nowhere: " + path);
            continue;
        }
        if (status.type() != std::filesystem::file_type::regular) {
            qnova_lib::reporter().report("sigma rules folder entry " + path,
                                         "Sigma rules folder: skipped an entry that is not a regular file: " + path);
            continue;
        }
        try {
            rules.emplace_back(loadRuleFile(path));
        } catch (const std::exception&) {
            // The error alone does not say which of the folder's files broke start-up.
            qnova_lib::reporter().report("sigma rule file " + path, "Sigma rule file failed to load: " + path);
            throw;
        }
    }
    return rules;
}

}  // namespace qnova_sigma
