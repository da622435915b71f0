/*
 * Writes an EventDto as compact JSON whose top-level members follow EventLayout's bit order, which
 * is ascending key order, and can build a variant's document by copying unchanged members' text
 * from a base document already written. append walks the label-selected member bits from lowest to
 * highest, writes each through a fresh Writer via writeMember, and can record where each member's
 * text ends. appendReusing needs the base's text and ends as append produced them; any member the
 * base also holds that sameMember finds equal is copied from the base text instead of rewritten.
 * The payloads are reached with std::get on the kind the labels select, so they must hold that
 * alternative, or std::bad_variant_access is thrown. sizeHint estimates a capacity to reserve
 * before writing.
 */
#include "dto/EventText.h"

#include <bit>
#include <cstdint>

#include "dto/EventLayout.h"
#include "dto/JsonText.h"

namespace dto {

namespace {

using Member = EventLayout::Member;
using Kind = EventLayout::Kind;
using enum EventLayout::Member;

// The status kinds are the ones whose payload is written inside "host", so only for them does the
// host member depend on the payload.
bool isStatus(Kind kind) {
    return kind == Kind::Cpu || kind == Kind::Memory || kind == Kind::Wifi;
}

// Writes objects and arrays of the compact form: a comma before every item
// but the first.
class Writer {
public:
    // m_first starts true, so the first item of a fresh Writer gets no comma; append relies on
    // this, adding the top-level comma itself and making a new Writer for each member.
    explicit Writer(std::string& out) : m_out(out) {}

    // `key` is a key's text with its quotes and colon: "\"name\":".
    void key(std::string_view quotedKey) {
        // A key is preceded by a comma unless it opens its object.
        separate();
        m_out += quotedKey;
        m_first = true;  // the value that follows takes no comma
    }
    void text(std::string_view quotedKey, std::string_view value) {
        key(quotedKey);
        // key() left m_first true, so the value gets no comma; item() then clears it so that the
        // next key does.
        item();
        JsonText::appendString(m_out, value);
    }
    void unsignedNumber(std::string_view quotedKey, std::uint64_t value) {
        key(quotedKey);
        item();
        JsonText::appendUnsigned(m_out, value);
    }
    void signedNumber(std::string_view quotedKey, std::int64_t value) {
        key(quotedKey);
        item();
        JsonText::appendSigned(m_out, value);
    }
    void realNumber(std::string_view quotedKey, double value) {
        key(quotedKey);
        item();
        JsonText::appendDouble(m_out, value);
    }
    void boolean(std::string_view quotedKey, bool value) {
        key(quotedKey);
        item();
        JsonText::appendBool(m_out, value);
    }
    void textItem(std::string_view value) {
        item();
        JsonText::appendString(m_out, value);
    }
    // The bracket is itself an item of the enclosing container and may need a comma; setting
    // m_first afterwards keeps a comma off its first entry.
    void open(char bracket) {
        item();
        m_out += bracket;
        m_first = true;
    }
    void close(char bracket) {
        // Whatever follows in the enclosing container is then preceded by a comma: after "x":{...}
        // the next key comes out as ,"y":.
        m_out += bracket;
        m_first = false;
    }

private:
    void separate() {
        if (!m_first) {
            m_out += ',';
        }
    }
    // A value: in an array it is an item that may need its comma; after a
    // key the key already placed it.
    void item() {
        separate();
        m_first = false;
    }

    std::string& m_out;
    bool m_first = true;
};

void writeProcessCreation(Writer& w, const ProcessCreationDto::ProcessCreation& p) {
    // Keys inside each object are written in ascending byte order, matching the top-level order
    // EventLayout describes.
    w.key("\"process\":");
    w.open('{');
    w.key("\"args\":");
    w.open('[');
    for (const std::string& arg : p.args) {
        w.textItem(arg);
    }
    w.close(']');
    w.signedNumber("\"args_count\":", p.argsCount);
    w.text("\"executable\":", p.executable);
    w.key("\"parent\":");
    w.open('{');
    w.text("\"executable\":", p.parentExecutable);
    w.unsignedNumber("\"pid\":", p.parentPid);
    w.close('}');
    w.unsignedNumber("\"pid\":", p.pid);
    w.close('}');
}

void writeGraphNode(Writer& w, const std::string& label, const GraphNodeDto::Node& node) {
    // The label picks the node's alternative; a node holding the other one makes std::get throw.
    if (label == GraphNodeDto::PROCESSNODELABEL) {
        const auto& process = std::get<ProcessNodeDto::ProcessNode>(node);
        w.open('{');
        w.text("\"executable\":", process.executable);
    } else if (label == GraphNodeDto::TRAFFICNODELABEL) {
        const auto& traffic = std::get<TrafficNodeDto::TrafficNode>(node);
        w.open('{');
        w.text("\"community_id\":", traffic.communityId);
        w.text("\"destination_ip\":", traffic.destinationIp);
        w.signedNumber("\"destination_port\":", traffic.destinationPort);
        w.text("\"direction\":", traffic.direction);
        w.text("\"protocol\":", traffic.protocol);
        w.text("\"source_ip\":", traffic.sourceIp);
        w.signedNumber("\"source_port\":", traffic.sourcePort);
    } else {
        // Nothing is written and m_first is unchanged, so the comma before the next node still
        // comes out right.
        return;  // a node of no known kind is not written
    }
    // "type" sorts after every other node key, so it closes both kinds of node.
    w.text("\"type\":", label);
    w.close('}');
}

void writeHost(Writer& w, const EventDto& e, Kind kind) {
    w.key("\"host\":");
    w.open('{');
    // cpu before hostname, memory between ip and os, and wifi after os keep the host keys in
    // ascending order; at most one of the three is written, chosen by kind.
    if (kind == Kind::Cpu) {
        const auto& cpu = std::get<CpuStatusDto::CpuStatus>(e.payload);
        w.key("\"cpu\":");
        w.open('{');
        w.signedNumber("\"cores\":", cpu.cores);
        w.realNumber("\"usage\":", cpu.usage);
        w.close('}');
    }
    w.text("\"hostname\":", e.hostname);
    w.text("\"ip\":", e.ip);
    if (kind == Kind::Memory) {
        const auto& memory = std::get<MemoryStatusDto::MemoryStatus>(e.payload);
        w.key("\"memory\":");
        w.open('{');
        w.realNumber("\"total\":", memory.total);
        w.realNumber("\"usage\":", memory.usage);
        w.close('}');
    }
    w.key("\"os\":");
    w.open('{');
    w.text("\"type\":", e.osType);
    w.text("\"version\":", e.osVersion);
    w.close('}');
    if (kind == Kind::Wifi) {
        const auto& wifi = std::get<WifiStatusDto::WifiStatus>(e.payload);
        w.key("\"wifi\":");
        w.open('{');
        w.text("\"bssid\":", wifi.bssid);
        w.boolean("\"is_connected\":", wifi.isConnected);
        w.realNumber("\"signal_strength\":", wifi.signalStrength);
        w.text("\"ssid\":", wifi.ssid);
        w.close('}');
    }
    w.close('}');
}

// One top-level member, key and value, as the first item of `w`.
void writeMember(Writer& w, Member member, const EventDto& e, Kind kind) {
    // Writes only the key and value; the comma between top-level members is added by the caller.
    switch (member) {
    case TIMESTAMP: w.text("\"@timestamp\":", e.timestamp); return;
    case ANALYSIS: w.text("\"analysis\":", e.analysis); return;
    case COUNT: w.unsignedNumber("\"count\":", e.count); return;
    case DESTINATION: {
        const auto& n = std::get<NetworkConnectionDto::NetworkConnection>(e.payload);
        w.key("\"destination\":");
        w.open('{');
        w.text("\"ip\":", n.destinationIp);
        w.signedNumber("\"port\":", n.destinationPort);
        w.close('}');
        return;
    }
    case ECS:
        w.key("\"ecs\":");
        w.open('{');
        w.text("\"version\":", e.ecsVersion);
        w.close('}');
        return;
    case HOST: writeHost(w, e, kind); return;
    case LABELS:
        w.key("\"labels\":");
        w.open('{');
        w.text("\"qnovaId\":", e.qnovaId);
        w.close('}');
        return;
    case MESSAGE: w.text("\"message\":", e.message); return;
    case NETWORK: {
        const auto& n = std::get<NetworkConnectionDto::NetworkConnection>(e.payload);
        w.key("\"network\":");
        w.open('{');
        w.text("\"alt_community_id\":", n.altCommunityId);
        w.text("\"application\":", n.application);
        w.text("\"community_id\":", n.communityId);
        w.text("\"direction\":", n.direction);
        w.text("\"transport\":", n.transport);
        w.close('}');
        return;
    }
    case PACKAGE: {
        const auto& s = std::get<SoftwareInstalledDto::SoftwareInstalled>(e.payload);
        w.key("\"package\":");
        w.open('{');
        w.text("\"installed\":", s.installed);
        w.text("\"name\":", s.name);
        w.text("\"publisher\":", s.publisher);
        w.text("\"version\":", s.version);
        w.close('}');
        return;
    }
    case PARENT_PROCESSES: {
        const auto& chain = std::get<ProvenanceDto::Provenance>(e.analysisPayload).parentProcesses;
        w.key("\"parent_processes\":");
        w.open('[');
        for (const auto& [pid, executable] : chain) {
            w.open('{');
            w.text("\"executable\":", executable);
            w.unsignedNumber("\"pid\":", pid);
            w.close('}');
        }
        w.close(']');
        return;
    }
    case PATH: {
        const auto& path = std::get<GraphNodeDto::GraphNode>(e.payload).path;
        w.key("\"path\":");
        w.open('[');
        for (const auto& [label, node] : path) {
            writeGraphNode(w, label, node);
        }
        w.close(']');
        return;
    }
    case PROCESS:
        // EventLayout::members adds "process" only for process creations and connections, so the
        // else branch always holds a connection, of which only the pid is written.
        if (kind == Kind::Process) {
            writeProcessCreation(w, std::get<ProcessCreationDto::ProcessCreation>(e.payload));
        } else {
            w.key("\"process\":");
            w.open('{');
            w.signedNumber("\"pid\":", std::get<NetworkConnectionDto::NetworkConnection>(e.payload).pid);
            w.close('}');
        }
        return;
    case RISK:
        w.key("\"risk\":");
        w.open('{');
        w.text("\"static_level\":", std::get<AlertDto::Alert>(e.analysisPayload).staticLevel);
        w.close('}');
        return;
    case RULE: {
        const auto& a = std::get<AlertDto::Alert>(e.analysisPayload);
        w.key("\"rule\":");
        w.open('{');
        w.text("\"author\":", a.author);
        w.text("\"category\":", a.category);
        w.text("\"id\":", a.id);
        w.text("\"name\":", a.name);
        w.close('}');
        return;
    }
    case SOURCE: {
        const auto& n = std::get<NetworkConnectionDto::NetworkConnection>(e.payload);
        w.key("\"source\":");
        w.open('{');
        w.text("\"ip\":", n.sourceIp);
        w.signedNumber("\"port\":", n.sourcePort);
        w.close('}');
        return;
    }
    case TAGS:
        w.key("\"tags\":");
        w.open('[');
        w.textItem(e.tag);
        w.close(']');
        return;
    case THREAT:
        w.key("\"threat\":");
        w.open('{');
        w.key("\"enrichments\":");
        w.open('{');
        w.key("\"matched\":");
        w.open('{');
        w.text("\"occurred\":", std::get<AlertDto::Alert>(e.analysisPayload).occurred);
        w.close('}');
        w.close('}');
        w.close('}');
        return;
    case USER:
        w.key("\"user\":");
        w.open('{');
        w.text("\"name\":", std::get<ProcessCreationDto::ProcessCreation>(e.payload).userName);
        w.close('}');
        return;
    // MEMBER_COUNT counts the members and is never a bit that EventLayout::members sets.
    case MEMBER_COUNT: return;
    }
}

// The members either analysis kind adds; appendReusing uses them to tell whether a document writes
// any analysis payload at all.
constexpr std::uint32_t ANALYSIS_MEMBERS =
    EventLayout::bit(PARENT_PROCESSES) | EventLayout::bit(RISK) | EventLayout::bit(RULE) | EventLayout::bit(THREAT);

struct Layout {
    Kind kind;
    std::uint32_t members;
};

Layout layoutOf(const EventDto& e) {
    const Kind kind = EventLayout::kindOf(e.message);
    return {kind, EventLayout::members(kind, EventLayout::analysisKindOf(e.analysis))};
}

// Whether member `member` of `a`'s document is the same text as of `b`'s;
// both documents hold it. A payload spreads over several members (a
// connection over four), so whether the payloads are equal is asked once for
// the document: `samePayload` (of the same kind too) and `sameAnalysis`.
bool sameMember(Member member, const EventDto& a, Kind aKind, const EventDto& b, Kind bKind, bool samePayload,
                bool sameAnalysis) {
    // HOST carries the status payload too, so it matches only for the same kind and, for a status
    // kind, the same payload; for other kinds it holds base fields alone.
    switch (member) {
    case TIMESTAMP: return a.timestamp == b.timestamp;
    case ANALYSIS: return a.analysis == b.analysis;
    case COUNT: return a.count == b.count;
    case ECS: return a.ecsVersion == b.ecsVersion;
    case HOST:
        return a.hostname == b.hostname && a.ip == b.ip && a.osType == b.osType && a.osVersion == b.osVersion &&
               aKind == bKind && (!isStatus(aKind) || samePayload);
    case LABELS: return a.qnovaId == b.qnovaId;
    case MESSAGE: return a.message == b.message;
    case TAGS: return a.tag == b.tag;
    case PARENT_PROCESSES:
    case RISK:
    case RULE:
    case THREAT: return sameAnalysis;
    // DESTINATION, NETWORK, PACKAGE, PATH, PROCESS, SOURCE and USER all come from the observation
    // payload.
    default: return samePayload;  // the observation payload's members
    }
}

}  // namespace

void EventText::append(std::string& out, const EventDto& event, std::vector<std::size_t>* ends) {
    const Layout layout = layoutOf(event);
    out += '{';
    // left &= left - 1 clears the lowest set bit and countr_zero names it, so members come out in
    // enum order, which is key order: bits 0, 1 and 2 give "@timestamp", "analysis", "count".
    for (std::uint32_t left = layout.members; left != 0; left &= left - 1) {
        const auto member = static_cast<Member>(std::countr_zero(left));
        // left equals the full set only on the first pass, so each member but the first gets its
        // comma.
        if (left != layout.members) {
            out += ',';
        }
        Writer w(out);
        writeMember(w, member, event, layout.kind);
        // Each end is the offset just past a member's value, before the comma or closing brace; if
        // the first member's text spans bytes 1 to 9, its end is 10 and the next member starts at
        // 11.
        if (ends != nullptr) {
            ends->push_back(out.size());
        }
    }
    out += '}';
}

void EventText::appendReusing(std::string& out, const EventDto& variant, const EventDto& base,
                              std::string_view baseText, const std::vector<std::size_t>& baseEnds) {
    const Layout layout = layoutOf(variant);
    const Layout baseLayout = layoutOf(base);
    // Ends that are not the base's own document's: nothing is taken from it.
    if (static_cast<std::size_t>(std::popcount(baseLayout.members)) != baseEnds.size() ||
        baseEnds.back() >= baseText.size()) {
        append(out, variant);
        return;
    }
    // Only a document that writes a payload asks after it.
    const bool samePayload =
        layout.kind != Kind::None && layout.kind == baseLayout.kind && variant.payload == base.payload;
    // The analysis label is compared as well, since it selects which analysis members the payload
    // fills.
    const bool sameAnalysis = (layout.members & ANALYSIS_MEMBERS) != 0 && variant.analysis == base.analysis &&
                              variant.analysisPayload == base.analysisPayload;
    out += '{';
    for (std::uint32_t left = layout.members; left != 0; left &= left - 1) {
        const auto member = static_cast<Member>(std::countr_zero(left));
        if (left != layout.members) {
            out += ',';
        }
        const std::uint32_t memberBit = EventLayout::bit(member);
        if ((baseLayout.members & memberBit) != 0 &&
            sameMember(member, variant, layout.kind, base, baseLayout.kind, samePayload, sameAnalysis)) {
            // From after the comma (or brace) before it to its end.
            const auto index = static_cast<std::size_t>(std::popcount(baseLayout.members & (memberBit - 1)));
            const std::size_t begin = index == 0 ? 1 : baseEnds[index - 1] + 1;
            out.append(baseText.substr(begin, baseEnds[index] - begin));
        } else {
            Writer w(out);
            writeMember(w, member, variant, layout.kind);
        }
    }
    out += '}';
}

// An estimate for reserving capacity; the written text may be longer or shorter.
std::size_t EventText::sizeHint(const EventDto& e) {
    // The base members' keys and punctuation, and room for the short texts
    // of any payload; only texts that may be long are counted.
    std::size_t size = 512 + e.timestamp.size() + e.message.size() + e.analysis.size() + e.tag.size() +
                       e.hostname.size() + e.ip.size() + e.osType.size() + e.osVersion.size() + e.qnovaId.size();
    // Only process creations and graphs get extra room among the payloads; the others hold just
    // the short texts the fixed part allows for.
    if (const auto* p = std::get_if<ProcessCreationDto::ProcessCreation>(&e.payload)) {
        size += p->executable.size() + p->parentExecutable.size() + p->userName.size();
        for (const std::string& arg : p->args) {
            // The 3 per argument covers its two quotes and a comma.
            size += arg.size() + 3;
        }
    } else if (const auto* g = std::get_if<GraphNodeDto::GraphNode>(&e.payload)) {
        size += g->path.size() * 192;
    }
    if (const auto* chain = std::get_if<ProvenanceDto::Provenance>(&e.analysisPayload)) {
        for (const auto& [pid, executable] : chain->parentProcesses) {
            size += executable.size() + 40;
        }
    }
    return size;
}

}  // namespace dto
