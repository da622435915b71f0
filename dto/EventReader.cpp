#include "dto/EventReader.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "dto/EventLayout.h"
#include "qnova/lib/utils/JsonReader.h"

namespace dto {

namespace {

namespace od = simdjson::ondemand;

// The fast reader takes exactly the documents the writer makes: every member
// that the labels call for, once, of its own type, and nothing else. It
// answers only whether it took the text; whatever it does not take (a
// missing, extra or repeated key, another type, a number the field cannot
// hold exactly, bad text or trailing bytes) is read again by the reference
// reader, whose record or error is then the answer. So the fast reader never
// needs to say what went wrong.

// A parser and a padded copy of the text per thread, kept between reads.
// Either grown past this by a rare huge text is let go afterwards.
constexpr std::size_t KEPT_BYTES = std::size_t{4} << 20;

struct ThreadState {
    od::parser parser;
    std::string padded;
};

// Reads the members of an object whose keys are among `keys`, each at most
// once, handing each value to `onMember(index of its key, value)`; `seen`
// gets a bit per key read. Keys are looked for from the one after the last
// found: the writer's documents hold them in the order listed.
template <std::size_t N, typename OnMember>
bool readMembers(od::value value, const std::array<std::string_view, N>& keys, std::uint32_t& seen,
                 OnMember&& onMember) {
    static_assert(N <= 32);
    od::object object;
    if (value.get_object().get(object)) {
        return false;
    }
    seen = 0;
    std::size_t next = 0;
    for (auto member : object) {
        std::string_view key;
        if (member.unescaped_key().get(key)) {
            return false;
        }
        std::size_t index = next;
        std::size_t tried = 0;
        while (tried < N && keys[index] != key) {
            index = index + 1 == N ? 0 : index + 1;
            ++tried;
        }
        if (tried == N || (seen & (std::uint32_t{1} << index)) != 0) {
            return false;
        }
        seen |= std::uint32_t{1} << index;
        next = index + 1 == N ? 0 : index + 1;
        od::value memberValue;
        if (member.value().get(memberValue) || !onMember(index, memberValue)) {
            return false;
        }
    }
    return true;
}

constexpr std::uint32_t allOf(std::size_t n) {
    return n == 32 ? ~std::uint32_t{0} : (std::uint32_t{1} << n) - 1;
}

// An object that holds every key of `keys` and no other.
template <std::size_t N, typename OnMember>
bool readExactly(od::value value, const std::array<std::string_view, N>& keys, OnMember&& onMember) {
    std::uint32_t seen = 0;
    return readMembers(value, keys, seen, std::forward<OnMember>(onMember)) && seen == allOf(N);
}

template <typename OnItem>
bool readItems(od::value value, OnItem&& onItem) {
    od::array array;
    if (value.get_array().get(array)) {
        return false;
    }
    for (auto item : array) {
        od::value itemValue;
        if (item.get(itemValue) || !onItem(itemValue)) {
            return false;
        }
    }
    return true;
}

bool readText(od::value value, std::string& out) {
    std::string_view text;
    if (value.get_string().get(text)) {
        return false;
    }
    out.assign(text);
    return true;
}

// An integer written as one (the reference also truncates floats; those
// are left to it) that fits T.
template <typename T>
bool readInteger(od::value value, T& out) {
    std::int64_t number = 0;
    if (value.get_int64().get(number) || !std::in_range<T>(number)) {
        return false;
    }
    out = static_cast<T>(number);
    return true;
}

// Digits of a decimal mantissa that the parser's fast path converts exactly.
constexpr std::size_t MAX_EXACT_DIGITS = 19;

// A JSON number as the reference converts it (an integer is read as one and
// then converted, so "-0" gives 0.0), or null as NaN.
bool readReal(od::value value, double& out) {
    od::json_type type;
    if (value.type().get(type)) {
        return false;
    }
    if (type == od::json_type::null) {
        bool isNull = false;
        if (value.is_null().get(isNull) || !isNull) {
            return false;
        }
        out = std::numeric_limits<double>::quiet_NaN();
        return true;
    }
    od::number_type numberType;
    if (type != od::json_type::number || value.get_number_type().get(numberType)) {
        return false;
    }
    if (numberType == od::number_type::signed_integer) {
        std::int64_t number = 0;
        if (value.get_int64().get(number)) {
            return false;
        }
        out = static_cast<double>(number);
        return true;
    }
    if (numberType == od::number_type::unsigned_integer) {
        std::uint64_t number = 0;
        if (value.get_uint64().get(number)) {
            return false;
        }
        out = static_cast<double>(number);
        return true;
    }
    // Library 3.0.1 misreads some numbers of more than 19 digits (its
    // exact path for them is wrong); the writer never makes one, so such a
    // number is left to the reference.
    const std::string_view token = value.raw_json_token();
    std::size_t digits = 0;
    for (const char c : token) {
        if (c == 'e' || c == 'E') {
            break;
        }
        digits += c >= '0' && c <= '9' ? 1 : 0;
    }
    return digits <= MAX_EXACT_DIGITS && !value.get_double().get(out) && std::isfinite(out);
}

bool readBool(od::value value, bool& out) {
    return !value.get_bool().get(out);
}

// An object of one text member.
bool readTextObject(od::value value, std::string_view key, std::string& out) {
    const std::array<std::string_view, 1> keys{key};
    return readExactly(value, keys, [&](std::size_t, od::value text) { return readText(text, out); });
}

using enum EventLayout::Member;

constexpr std::uint32_t bit(unsigned index) {
    return EventLayout::bit(index);
}

enum HostMember : unsigned { HOST_CPU, HOST_HOSTNAME, HOST_IP, HOST_MEMORY, HOST_OS, HOST_WIFI, HOST_COUNT };
constexpr std::array<std::string_view, HOST_COUNT> HOST_KEYS{"cpu", "hostname", "ip", "memory", "os", "wifi"};

// "process" is a process creation's or a connection's, as the message says.
enum ProcessMember : unsigned { ARGS, ARGS_COUNT, EXECUTABLE, PARENT, PID, PROCESS_COUNT };
constexpr std::array<std::string_view, PROCESS_COUNT> PROCESS_KEYS{"args", "args_count", "executable", "parent",
                                                                   "pid"};

// Graph nodes of either kind; "type" says which.
enum NodeMember : unsigned {
    NODE_COMMUNITY_ID,
    NODE_DESTINATION_IP,
    NODE_DESTINATION_PORT,
    NODE_DIRECTION,
    NODE_EXECUTABLE,
    NODE_PROTOCOL,
    NODE_SOURCE_IP,
    NODE_SOURCE_PORT,
    NODE_TYPE,
    NODE_COUNT
};
constexpr std::array<std::string_view, NODE_COUNT> NODE_KEYS{
    "community_id", "destination_ip", "destination_port", "direction", "executable",
    "protocol",     "source_ip",      "source_port",      "type"};

// Everything a document may hold, read before the labels say what counts.
struct Parsed {
    EventDto event;  // the base fields; payloads below
    std::uint32_t top = 0;
    std::uint32_t host = 0;
    std::uint32_t process = 0;
    std::int64_t processPid = 0;
    ProcessCreationDto::ProcessCreation creation;
    NetworkConnectionDto::NetworkConnection connection;
    SoftwareInstalledDto::SoftwareInstalled software;
    GraphNodeDto::GraphNode graph;
    CpuStatusDto::CpuStatus cpu{};
    MemoryStatusDto::MemoryStatus memory{};
    WifiStatusDto::WifiStatus wifi;
    ProvenanceDto::Provenance provenance;
    AlertDto::Alert alert;
};

bool readAddress(od::value value, std::string& ip, std::int32_t& port) {
    static constexpr std::array<std::string_view, 2> KEYS{"ip", "port"};
    return readExactly(value, KEYS, [&](std::size_t index, od::value v) {
        return index == 0 ? readText(v, ip) : readInteger(v, port);
    });
}

bool readHost(od::value value, Parsed& p) {
    return readMembers(value, HOST_KEYS, p.host, [&](std::size_t index, od::value v) {
        switch (index) {
        case HOST_CPU: {
            static constexpr std::array<std::string_view, 2> KEYS{"cores", "usage"};
            return readExactly(v, KEYS, [&](std::size_t i, od::value n) {
                return i == 0 ? readInteger(n, p.cpu.cores) : readReal(n, p.cpu.usage);
            });
        }
        case HOST_HOSTNAME: return readText(v, p.event.hostname);
        case HOST_IP: return readText(v, p.event.ip);
        case HOST_MEMORY: {
            static constexpr std::array<std::string_view, 2> KEYS{"total", "usage"};
            return readExactly(v, KEYS, [&](std::size_t i, od::value n) {
                return readReal(n, i == 0 ? p.memory.total : p.memory.usage);
            });
        }
        case HOST_OS: {
            static constexpr std::array<std::string_view, 2> KEYS{"type", "version"};
            return readExactly(v, KEYS, [&](std::size_t i, od::value t) {
                return readText(t, i == 0 ? p.event.osType : p.event.osVersion);
            });
        }
        default: {
            static constexpr std::array<std::string_view, 4> KEYS{"bssid", "is_connected", "signal_strength", "ssid"};
            return readExactly(v, KEYS, [&](std::size_t i, od::value m) {
                switch (i) {
                case 0: return readText(m, p.wifi.bssid);
                case 1: return readBool(m, p.wifi.isConnected);
                case 2: return readReal(m, p.wifi.signalStrength);
                default: return readText(m, p.wifi.ssid);
                }
            });
        }
        }
    });
}

bool readProcess(od::value value, Parsed& p) {
    ProcessCreationDto::ProcessCreation& c = p.creation;
    return readMembers(value, PROCESS_KEYS, p.process, [&](std::size_t index, od::value v) {
        switch (index) {
        case ARGS:
            return readItems(v, [&](od::value arg) { return readText(arg, c.args.emplace_back()); });
        case ARGS_COUNT: return readInteger(v, c.argsCount);
        case EXECUTABLE: return readText(v, c.executable);
        case PARENT: {
            static constexpr std::array<std::string_view, 2> KEYS{"executable", "pid"};
            return readExactly(v, KEYS, [&](std::size_t i, od::value m) {
                return i == 0 ? readText(m, c.parentExecutable) : readInteger(m, c.parentPid);
            });
        }
        default: return readInteger(v, p.processPid);
        }
    });
}

bool readNode(od::value value, GraphNodeDto::GraphNode& graph) {
    std::uint32_t seen = 0;
    std::string type;
    std::string executable;
    TrafficNodeDto::TrafficNode traffic;
    const bool read = readMembers(value, NODE_KEYS, seen, [&](std::size_t index, od::value v) {
        switch (index) {
        case NODE_COMMUNITY_ID: return readText(v, traffic.communityId);
        case NODE_DESTINATION_IP: return readText(v, traffic.destinationIp);
        case NODE_DESTINATION_PORT: return readInteger(v, traffic.destinationPort);
        case NODE_DIRECTION: return readText(v, traffic.direction);
        case NODE_EXECUTABLE: return readText(v, executable);
        case NODE_PROTOCOL: return readText(v, traffic.protocol);
        case NODE_SOURCE_IP: return readText(v, traffic.sourceIp);
        case NODE_SOURCE_PORT: return readInteger(v, traffic.sourcePort);
        default: return readText(v, type);
        }
    });
    if (!read) {
        return false;
    }
    if (type == GraphNodeDto::PROCESSNODELABEL && seen == (bit(NODE_EXECUTABLE) | bit(NODE_TYPE))) {
        graph.path.emplace_back(GraphNodeDto::PROCESSNODELABEL, ProcessNodeDto::ProcessNode{std::move(executable)});
        return true;
    }
    if (type == GraphNodeDto::TRAFFICNODELABEL && seen == (allOf(NODE_COUNT) & ~bit(NODE_EXECUTABLE))) {
        graph.path.emplace_back(GraphNodeDto::TRAFFICNODELABEL, std::move(traffic));
        return true;
    }
    return false;
}

bool readTop(std::size_t index, od::value v, Parsed& p) {
    EventDto& e = p.event;
    switch (index) {
    case TIMESTAMP: return readText(v, e.timestamp);
    case ANALYSIS: return readText(v, e.analysis);
    case COUNT: return readInteger(v, e.count);
    case DESTINATION: return readAddress(v, p.connection.destinationIp, p.connection.destinationPort);
    case ECS: return readTextObject(v, "version", e.ecsVersion);
    case HOST: return readHost(v, p);
    case LABELS: return readTextObject(v, "qnovaId", e.qnovaId);
    case MESSAGE: return readText(v, e.message);
    case NETWORK: {
        static constexpr std::array<std::string_view, 5> KEYS{"alt_community_id", "application", "community_id",
                                                              "direction", "transport"};
        NetworkConnectionDto::NetworkConnection& n = p.connection;
        std::string* const fields[] = {&n.altCommunityId, &n.application, &n.communityId, &n.direction, &n.transport};
        return readExactly(v, KEYS, [&](std::size_t i, od::value t) { return readText(t, *fields[i]); });
    }
    case PACKAGE: {
        static constexpr std::array<std::string_view, 4> KEYS{"installed", "name", "publisher", "version"};
        SoftwareInstalledDto::SoftwareInstalled& s = p.software;
        std::string* const fields[] = {&s.installed, &s.name, &s.publisher, &s.version};
        return readExactly(v, KEYS, [&](std::size_t i, od::value t) { return readText(t, *fields[i]); });
    }
    case PARENT_PROCESSES:
        return readItems(v, [&](od::value element) {
            static constexpr std::array<std::string_view, 2> KEYS{"executable", "pid"};
            auto& [pid, executable] = p.provenance.parentProcesses.emplace_back();
            return readExactly(element, KEYS, [&](std::size_t i, od::value m) {
                return i == 0 ? readText(m, executable) : readInteger(m, pid);
            });
        });
    case PATH: return readItems(v, [&](od::value node) { return readNode(node, p.graph); });
    case PROCESS: return readProcess(v, p);
    case RISK: return readTextObject(v, "static_level", p.alert.staticLevel);
    case RULE: {
        static constexpr std::array<std::string_view, 4> KEYS{"author", "category", "id", "name"};
        AlertDto::Alert& a = p.alert;
        std::string* const fields[] = {&a.author, &a.category, &a.id, &a.name};
        return readExactly(v, KEYS, [&](std::size_t i, od::value t) { return readText(t, *fields[i]); });
    }
    case SOURCE: return readAddress(v, p.connection.sourceIp, p.connection.sourcePort);
    case TAGS: {
        // The first is the tag; the reference ignores the others whatever
        // they are, so only texts are taken here.
        bool first = true;
        std::string other;
        return readItems(v, [&](od::value tag) {
                   const bool read = readText(tag, first ? e.tag : other);
                   first = false;
                   return read;
               }) &&
               !first;
    }
    case THREAT: {
        static constexpr std::array<std::string_view, 1> ENRICHMENTS{"enrichments"};
        static constexpr std::array<std::string_view, 1> MATCHED{"matched"};
        return readExactly(v, ENRICHMENTS, [&](std::size_t, od::value enrichments) {
            return readExactly(enrichments, MATCHED, [&](std::size_t, od::value matched) {
                return readTextObject(matched, "occurred", p.alert.occurred);
            });
        });
    }
    default: return readTextObject(v, "name", p.creation.userName);
    }
}

// Whether what was read is exactly a document the writer makes for its
// labels; if so, moves the record into `event` as the reference would leave
// it (a payload no label names stays as it was).
bool complete(Parsed& p, EventDto& event) {
    const EventLayout::Kind kind = EventLayout::kindOf(p.event.message);
    const EventLayout::AnalysisKind analysisKind = EventLayout::analysisKindOf(p.event.analysis);
    std::uint32_t host = bit(HOST_HOSTNAME) | bit(HOST_IP) | bit(HOST_OS);
    Payload payload;
    bool keepPayload = false;
    switch (kind) {
    case EventLayout::Kind::Process:
        if (p.process != allOf(PROCESS_COUNT) || !std::in_range<std::uint32_t>(p.processPid)) {
            return false;
        }
        p.creation.pid = static_cast<std::uint32_t>(p.processPid);
        payload = std::move(p.creation);
        break;
    case EventLayout::Kind::Network:
        if (p.process != bit(PID) || !std::in_range<std::int32_t>(p.processPid)) {
            return false;
        }
        p.connection.pid = static_cast<std::int32_t>(p.processPid);
        payload = std::move(p.connection);
        break;
    case EventLayout::Kind::Software: payload = std::move(p.software); break;
    case EventLayout::Kind::Graph: payload = std::move(p.graph); break;
    case EventLayout::Kind::Cpu:
        host |= bit(HOST_CPU);
        payload = p.cpu;
        break;
    case EventLayout::Kind::Memory:
        host |= bit(HOST_MEMORY);
        payload = p.memory;
        break;
    case EventLayout::Kind::Wifi:
        host |= bit(HOST_WIFI);
        payload = std::move(p.wifi);
        break;
    case EventLayout::Kind::None: keepPayload = true; break;
    }
    if (p.top != EventLayout::members(kind, analysisKind) || p.host != host) {
        return false;
    }
    switch (analysisKind) {
    case EventLayout::AnalysisKind::Provenance: p.event.analysisPayload = std::move(p.provenance); break;
    case EventLayout::AnalysisKind::Alert: p.event.analysisPayload = std::move(p.alert); break;
    case EventLayout::AnalysisKind::None: p.event.analysisPayload = std::move(event.analysisPayload); break;
    }
    p.event.payload = keepPayload ? std::move(event.payload) : std::move(payload);
    event = std::move(p.event);
    return true;
}

}  // namespace

bool EventReader::readDirect(std::string_view text, EventDto& event) {
    thread_local ThreadState state;
    state.padded.assign(text);
    state.padded.append(simdjson::SIMDJSON_PADDING, ' ');
    bool taken = false;
    od::document document;
    if (!state.parser.iterate(state.padded.data(), text.size(), state.padded.size()).get(document)) {
        od::value root;
        Parsed parsed;
        // The root is read as an object through a value so that one reader
        // serves every level.
        if (!document.get_value().get(root)) {
            taken = readMembers(root, EventLayout::KEYS, parsed.top,
                                [&](std::size_t index, od::value v) { return readTop(index, v, parsed); }) &&
                    // Nothing may follow the object but white space.
                    document.current_location().error() == simdjson::OUT_OF_BOUNDS && complete(parsed, event);
        }
    }
    if (state.padded.capacity() > KEPT_BYTES) {
        std::string().swap(state.padded);
        state.parser = od::parser();
    }
    return taken;
}

void EventReader::read(std::string_view text, EventDto& event) {
    if (!readDirect(text, event)) {
        qnova_lib::JsonReader::parse(text).get_to(event);
    }
}

}  // namespace dto
