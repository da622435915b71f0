// The codec of dto/ (EventWriter's text written from the record, EventReader
// on simdjson) against the JSON library's writing and reading of the same
// events: same bytes, same records, same errors.

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dto/EventDto.h"
#include "dto/EventReader.h"
#include "dto/EventWriter.h"
#include "tests/support/EventCodecReference.h"

using dto::EventDto;
using dto::EventWriter;
using json = nlohmann::json;
using qnova_test::codecRead;
using qnova_test::describe;
using qnova_test::referenceRead;
using qnova_test::referenceText;
using qnova_test::sameOutcome;

namespace {

// Quiet NaN and infinity go into the double fields of the status payloads; JSON numbers cannot
// hold either, so these cases check that the writer and the reader deal with them exactly as the
// library does.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// Builds all 32 bytes below 0x20, the NUL byte included, and then 0x7F, 33 bytes in all, so that
// one string checks how every control byte is escaped and how the byte just outside that range is
// handled.
std::string allControlBytes() {
    std::string text;
    for (int c = 0; c < 0x20; ++c) {
        text += static_cast<char>(c);
    }
    return text + "\x7F";
}

// Every escape the writer makes, and text around them.
const std::string ESCAPES = "q\"b\\s/ \b\f\n\r\t end";
// Well-formed multi-byte characters of each length.
const std::string WIDE = "caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80 \xEF\xBF\xBF \xF4\x8F\xBF\xBF";
// Ill-formed sequences of each kind: a lone continuation, overlongs, a
// surrogate, a code point past U+10FFFF, bytes that start nothing, and
// sequences cut by ASCII, by another lead byte and by the end.
const std::vector<std::string> BROKEN = {
    "a\x80z",          "\xC0\x80",     "\xC1\xBF",      "\xE0\x80\x80", "\xE0\x9F\xBF", "\xED\xA0\x80",
    "\xF0\x80\x80\x80", "\xF4\x90\x80\x80", "\xF5\x80",    "\xFF\xFE",     "\xC3(",        "\xE2\x82(",
    "\xF0\x9F\x98(",   "\xC3\xC3\xA9", "\xE2\x82",      "tail \xF0\x9F\x98",
};

// Joins the ill-formed pieces with a '|' after each one, so 16 pieces give 16 separators and a
// single base field carries every kind of bad input at once.
std::string brokenTexts() {
    std::string all;
    for (const std::string& piece : BROKEN) {
        all += piece + "|";
    }
    return all;
}

// Gives each base member a plain, distinct value; most cases begin here and change only the
// payload or a few fields.
EventDto base() {
    EventDto e;
    e.timestamp = "2026-01-02T03:04:05.123Z";
    e.tag = "1.2.3";
    e.hostname = "web-01";
    e.ip = "10.0.0.7";
    e.osType = "linux";
    e.osVersion = "6.1.0";
    e.qnovaId = "agent-1";
    return e;
}

// Sets argsCount from the vector before the vector is moved into args, because a moved-from
// vector's size is unspecified. pid gets the largest unsigned 32-bit value, the top of its range.
ProcessCreationDto::ProcessCreation process(std::vector<std::string> args) {
    ProcessCreationDto::ProcessCreation p;
    p.parentPid = 4000;
    p.pid = 4294967295u;
    p.executable = "/usr/bin/python3";
    p.parentExecutable = "/bin/bash";
    p.argsCount = static_cast<std::int32_t>(args.size());
    p.args = std::move(args);
    p.userName = "root";
    return p;
}

// pid is -1, so the network payload carries a negative number, and the destination is an IPv6
// address whose colons must pass through as plain text.
NetworkConnectionDto::NetworkConnection connection() {
    NetworkConnectionDto::NetworkConnection n;
    n.sourceIp = "10.0.0.7";
    n.sourcePort = 51000;
    n.destinationIp = "2001:db8::1";
    n.destinationPort = 443;
    n.transport = "tcp";
    n.communityId = "1:LQU9qZlK+B5F3KDmev6m5PMibrg=";
    n.altCommunityId = "1:x=";
    n.pid = -1;
    n.direction = "outbound";
    return n;
}

// Built in member order, from author through the static level; the quotes in the author must be
// escaped when written.
AlertDto::Alert alert() {
    return AlertDto::Alert{"Florian \"Roth\"", "process_creation", "e2072cab-8c9a-459b-b63c-40ae79e27031",
                           "Shadow read", "2026-01-02T03:04:05Z", AlertDto::HIGH_LEVEL_ALERT};
}

// Four path elements: a process node, an element under a label that is neither node label, a
// traffic node, and a process node whose executable ends in a bad byte. The expected text always
// comes from the reference, so whatever it writes for the unnamed label, the writer must write the
// same.
GraphNodeDto::GraphNode graph() {
    GraphNodeDto::GraphNode g;
    g.path.emplace_back(GraphNodeDto::PROCESSNODELABEL, ProcessNodeDto::ProcessNode{"/sbin/init"});
    g.path.emplace_back("Other", ProcessNodeDto::ProcessNode{"not written"});
    g.path.emplace_back(GraphNodeDto::TRAFFICNODELABEL,
                        TrafficNodeDto::TrafficNode{"10.0.0.7", 51000, "1.1.1.1", 53, "udp", "1:y=", "outbound"});
    g.path.emplace_back(GraphNodeDto::PROCESSNODELABEL, ProcessNodeDto::ProcessNode{"/bin/sh \xFF"});
    return g;
}

// A named event; the name is passed to SCOPED_TRACE so that a failure says which case broke.
struct Case {
    std::string name;
    EventDto event;
};

// Starts from base() and sets both labels and both payloads; by default the analysis is empty and
// the analysis payload is default-built, so most cases carry no analysis.
EventDto with(const std::string& message, dto::Payload payload, const std::string& analysis = "",
              dto::AnalysisPayload analysisPayload = {}) {
    EventDto e = base();
    e.message = message;
    e.payload = std::move(payload);
    e.analysis = analysis;
    e.analysisPayload = std::move(analysisPayload);
    return e;
}

// The cases cover each payload kind, every base field, the ends of the numeric fields, text that
// needs escaping or is not UTF-8, and labels that name nothing; the first test runs each one
// against the library.
std::vector<Case> cases() {
    std::vector<Case> all;
    all.push_back({"default", EventDto{}});
    all.push_back({"typical process", with(dto::PROCESSCREATIONLABEL, process({"python3", "-c", "print(1)"}))});
    all.push_back({"no arguments", with(dto::PROCESSCREATIONLABEL, process({}))});
    all.push_back({"empty texts", with(dto::PROCESSCREATIONLABEL, process({"", "", ""}))});
    // Quotes and backslashes appear both doubled and alone, next to every control byte, so that
    // each escape is checked both in a run and on its own.
    all.push_back({"escapes", with(dto::PROCESSCREATIONLABEL, process({ESCAPES, allControlBytes(), "\\\\\"\"", "\"", "\\"}))});
    all.push_back({"wide characters", with(dto::PROCESSCREATIONLABEL, process({WIDE, WIDE + ESCAPES + WIDE}))});
    all.push_back({"invalid UTF-8", with(dto::PROCESSCREATIONLABEL, process(BROKEN))});
    // Each text is at or near 4095 bytes: plain, ending in one escape, made entirely of quotes
    // (4095 escapes, so the written text doubles to 8190 bytes), and multi-byte characters
    // followed by plain text.
    all.push_back({"4095-byte texts",
                   with(dto::PROCESSCREATIONLABEL, process({std::string(4095, 'a'), std::string(4094, 'b') + "\n",
                                                            std::string(4095, '"'), WIDE + std::string(4000, 'x')}))});
    {
        // Plain runs of every length around an escape and a bad byte, so
        // each offset within the eight-byte steps of the scan is crossed.
        std::vector<std::string> runs;
        // n runs from 0 to 19, giving 40 arguments. For n = 5 the first is
        // "rrrrr\tsssss\xE9ttttt", with the tab at offset 5 and the bad byte at 11; across all n,
        // escapes and bad bytes fall at every offset modulo 8.
        for (std::size_t n = 0; n < 20; ++n) {
            runs.push_back(std::string(n, 'r') + "\t" + std::string(n, 's') + "\xE9" + std::string(n, 't'));
            runs.push_back(std::string(n, 'w') + "\xE2\x82\xAC" + std::string(n, 'v') + "\"");
        }
        all.push_back({"runs of every length", with(dto::PROCESSCREATIONLABEL, process(runs))});
    }
    {
        // Every base field holds hard text: escapes, a cut sequence, all control bytes, wide
        // characters, every broken piece and an ill-formed sequence, while tag and ecs version are
        // empty and count is 0.
        EventDto e = with(dto::PROCESSCREATIONLABEL, process({"x"}));
        e.timestamp = ESCAPES;
        e.hostname = "host \xC3";
        e.ip = allControlBytes();
        e.osType = WIDE;
        e.osVersion = brokenTexts();
        e.qnovaId = "\xED\xA0\x80";
        e.tag = "";
        e.ecsVersion = "";
        e.count = 0;
        all.push_back({"every base field", e});
    }
    {
        // Sets the ends of each integer type: count at the largest uint32, argsCount at the
        // smallest int32, and pid at zero.
        EventDto e = with(dto::PROCESSCREATIONLABEL, process({}));
        e.count = std::numeric_limits<std::uint32_t>::max();
        // std::get cannot throw here, because with() has just stored a ProcessCreation.
        auto& p = std::get<ProcessCreationDto::ProcessCreation>(e.payload);
        p.argsCount = std::numeric_limits<std::int32_t>::min();
        p.pid = 0;
        all.push_back({"number bounds", e});
    }
    // 64 arguments of 4096 bytes each make 262144 bytes of argument text, so the document is over
    // 256 KiB.
    all.push_back({"large", with(dto::PROCESSCREATIONLABEL, process(std::vector<std::string>(64, std::string(4096, 'L'))))});
    all.push_back({"network", with(dto::NETWORKCONNECTIONLABEL, connection())});
    all.push_back({"software", with(dto::SOFTWAREINSTALLEDLABEL,
                                    SoftwareInstalledDto::SoftwareInstalled{"libc6", "2.36-9", "Debian <d@d.org>", ""})});
    all.push_back({"graph", with(dto::GRAPHLABEL, graph())});
    all.push_back({"empty path", with(dto::GRAPHLABEL, GraphNodeDto::GraphNode{})});
    // -0.0 checks that the sign is kept, 5e-324 is the smallest subnormal, 0.1 + 0.2 has no short
    // decimal form, 1e16 and 1e300 have large exponents, and NaN and the infinities have no JSON
    // number form; cores is -3 in every case.
    for (double usage : {0.0, -0.0, 0.25, 1.0, 1e-7, 1e16, 1e300, 5e-324, 0.1 + 0.2, NaN, INF, -INF}) {
        all.push_back({"cpu " + std::to_string(usage), with(dto::CPUSTATUSLABEL, CpuStatusDto::CpuStatus{usage, -3})});
    }
    all.push_back({"memory", with(dto::MEMORYSTATUSLABEL, MemoryStatusDto::MemoryStatus{0.123456789, 15.5})});
    all.push_back({"memory NaN", with(dto::MEMORYSTATUSLABEL, MemoryStatusDto::MemoryStatus{NaN, -INF})});
    // The quotes in the ssid must be escaped, and a signal strength with a fraction checks that
    // doubles are written the same way.
    all.push_back({"wifi", with(dto::WIFISTATUSLABEL, WifiStatusDto::WifiStatus{-52.5, true, "home \"net\"", "a4:00"})});
    // A NaN signal sits beside an ssid that is a single invalid byte and an empty bssid.
    all.push_back({"wifi NaN", with(dto::WIFISTATUSLABEL, WifiStatusDto::WifiStatus{NaN, false, "\xFF", ""})});
    // Two parent processes, one with the largest unsigned 32-bit pid and one with a cut multi-byte
    // sequence in its executable.
    all.push_back({"provenance", with(dto::PROCESSCREATIONLABEL, process({"sh"}), "Provenance_Data",
                                      ProvenanceDto::Provenance{{{1, "/sbin/init"}, {4294967295u, "/bin/ba\xC3sh"}}})});
    // Provenance with no parents, which checks how an empty list is written and read.
    all.push_back({"empty provenance", with(dto::PROCESSCREATIONLABEL, process({}), "Provenance_Data",
                                            ProvenanceDto::Provenance{})});
    all.push_back({"alert on process", with(dto::PROCESSCREATIONLABEL, process({"cat", "/etc/shadow"}), "Alerts", alert())});
    all.push_back({"alert on network", with(dto::NETWORKCONNECTIONLABEL, connection(), "Alerts", alert())});
    all.push_back({"provenance on graph", with(dto::GRAPHLABEL, graph(), "Provenance_Data",
                                               ProvenanceDto::Provenance{{{7, "x"}}})});
    // Labels that name no payload: only the base members are written.
    all.push_back({"unknown labels", with("Process_Creation ", process({"x"}), "alerts", alert())});
    // With an empty message, the network payload is held but must not be written.
    all.push_back({"empty message with payload", with("", connection())});
    return all;
}

}  // namespace

// Every case written as the library writes it, member ends and a stamped
// variant's reused text included; read back as the library reads it, also
// from its indented form and into a record that held other values.
TEST(EventCodecTest, WriterAndReaderMatchTheLibraryOnEveryKindOfEvent) {
    // For each case, the reference's writing of the record is the one expected text, and every
    // writer entry must produce the same bytes.
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const std::string expected = referenceText(c.event);
        EXPECT_EQ(EventWriter::compact(c.event), expected);

        // The member-wise writing must give the same text. Its ends must equal the ends taken from
        // the library's own object for that event, so both overloads split the text at the same
        // places.
        const EventWriter::Members members = EventWriter::compactMembers(c.event);
        EXPECT_EQ(members.text, expected);
        EXPECT_EQ(members.ends, EventWriter::compactMembers(json(c.event)).ends);
        // Changes the fields a stamp changes: hostname, with a control byte that must be escaped,
        // qnovaId and tag. Reusing the base's text must still give exactly the reference's writing
        // of the stamped record.
        EventDto stamped = c.event;
        stamped.hostname = "other \x01 host";
        stamped.qnovaId = "agent-7";
        stamped.tag = "9.9.9";
        EXPECT_EQ(EventWriter::compactReusing(stamped, c.event, members.text, members.ends), referenceText(stamped));
        // A base of another kind shares only some members.
        EXPECT_EQ(EventWriter::compactReusing(stamped, EventDto{}, referenceText(EventDto{}),
                                              EventWriter::compactMembers(EventDto{}).ends),
                  referenceText(stamped));

        // dump(4) gives the same document indented by four spaces, a second spelling that must
        // read to the same record.
        const std::string indented = json::parse(expected).dump(4);
        // Three spellings, compact, indented and wrapped in whitespace, must each read to the same
        // outcome on both sides.
        for (const std::string& text : std::vector<std::string>{expected, indented, " \n\t" + expected + "\r\n "}) {
            const auto want = referenceRead(text);
            // ASSERT stops the test here, because if the reference cannot read its own text, the
            // comparisons below mean nothing.
            ASSERT_TRUE(want.record.has_value()) << describe(want);
            const auto got = codecRead(text);
            EXPECT_TRUE(sameOutcome(got, want)) << describe(got) << "\nwant " << describe(want);
            // Taken by the fast half: the library is only for the unexpected.
            EventDto direct;
            // readDirect must return true on every one of these spellings, indentation and
            // surrounding whitespace included.
            EXPECT_TRUE(dto::EventReader::readDirect(text, direct));
        }
        // The reference leaves a payload no label names as it was.
        EventDto prior = with(dto::WIFISTATUSLABEL, WifiStatusDto::WifiStatus{1.0, true, "prior", "p"}, "Alerts", alert());
        const auto got = codecRead(expected, prior);
        const auto want = referenceRead(expected, prior);
        EXPECT_TRUE(sameOutcome(got, want)) << describe(got) << "\nwant " << describe(want);
    }
}

// Each event holds a payload that its label does not name, so std::get on the named alternative
// throws std::bad_variant_access. Every writer entry must throw it just as the reference does.
TEST(EventCodecTest, WriterFailsWhereTheLibraryFails) {
    std::vector<EventDto> broken;
    // A process label with an empty payload.
    broken.push_back(with(dto::PROCESSCREATIONLABEL, {}));
    // A CPU label on a network payload.
    broken.push_back(with(dto::CPUSTATUSLABEL, connection()));
    // An Alerts analysis holding provenance.
    broken.push_back(with(dto::PROCESSCREATIONLABEL, process({}), "Alerts", ProvenanceDto::Provenance{}));
    // A provenance analysis with a default-built analysis payload.
    broken.push_back(with(dto::NETWORKCONNECTIONLABEL, connection(), "Provenance_Data", {}));
    GraphNodeDto::GraphNode g;
    // A traffic label on a process node inside a graph path.
    g.path.emplace_back(GraphNodeDto::TRAFFICNODELABEL, ProcessNodeDto::ProcessNode{"x"});
    broken.push_back(with(dto::GRAPHLABEL, g));
    for (const EventDto& e : broken) {
        SCOPED_TRACE(e.message + "/" + e.analysis);
        EXPECT_THROW(referenceText(e), std::bad_variant_access);
        EXPECT_THROW(EventWriter::compact(e), std::bad_variant_access);
        EXPECT_THROW(EventWriter::compactMembers(e), std::bad_variant_access);
        // compactReusing must throw too, even when it is given a valid base text from a default
        // record.
        EXPECT_THROW(EventWriter::compactReusing(e, EventDto{}, referenceText(EventDto{}),
                                                 EventWriter::compactMembers(EventDto{}).ends),
                     std::bad_variant_access);
    }
}

namespace {

// Every member of `value` (objects and arrays, depth first), by its path of
// keys and indices.
void collectPaths(const json& value, json::json_pointer at, std::vector<json::json_pointer>& paths) {
    // Each object key is pushed before recursing, so a parent's path comes before its children's:
    // {"host":{"ip":"x"}} yields /host and then /host/ip.
    if (value.is_object()) {
        for (auto member = value.begin(); member != value.end(); ++member) {
            paths.push_back(at / member.key());
            collectPaths(member.value(), at / member.key(), paths);
        }
    } else if (value.is_array()) {
        // Array elements are addressed by index, so the first tag becomes /tags/0.
        for (std::size_t i = 0; i < value.size(); ++i) {
            paths.push_back(at / i);
            collectPaths(value[i], at / i, paths);
        }
    }
}

// Read into a fresh record, and into one that held payloads, which the
// library keeps where the labels name none.
void expectSameRead(const std::string& text, const std::string& what) {
    // This prior is the same as in the first test, so any read that keeps payloads from the start
    // record shows up as a different outcome.
    const EventDto prior = with(dto::WIFISTATUSLABEL, WifiStatusDto::WifiStatus{1.0, true, "prior", "p"}, "Alerts", alert());
    // Each text is read twice, once into an empty record and once into the prior, and both readers
    // must agree each time.
    for (const EventDto& start : {EventDto{}, prior}) {
        const auto want = referenceRead(text, start);
        const auto got = codecRead(text, start);
        // The text is cut to 400 bytes so that failure messages stay readable for large documents.
        EXPECT_TRUE(sameOutcome(got, want)) << what << "\ntext " << text.substr(0, 400) << "\ngot  " << describe(got)
                                            << "\nwant " << describe(want);
    }
}

// Documents of each payload combination, to break.
std::vector<EventDto> documentsToBreak() {
    // Seven documents, one per payload kind, with an alert and a provenance each attached once, so
    // that every member of every kind becomes a path to break.
    return {with(dto::PROCESSCREATIONLABEL, process({"a", "b"}), "Alerts", alert()),
            with(dto::NETWORKCONNECTIONLABEL, connection(), "Provenance_Data", ProvenanceDto::Provenance{{{1, "i"}}}),
            with(dto::SOFTWAREINSTALLEDLABEL, SoftwareInstalledDto::SoftwareInstalled{"a", "b", "c", "d"}),
            with(dto::GRAPHLABEL, graph()),
            with(dto::CPUSTATUSLABEL, CpuStatusDto::CpuStatus{0.5, 2}),
            with(dto::MEMORYSTATUSLABEL, MemoryStatusDto::MemoryStatus{0.5, 2.0}),
            with(dto::WIFISTATUSLABEL, WifiStatusDto::WifiStatus{NaN, true, "s", "b"})};
}

}  // namespace

// Each member of each kind of document left out, and given each other JSON
// type in turn: whatever the library makes of it (an error, or a record
// where the member is not required), the codec makes the same, message and
// all.
TEST(EventCodecTest, ReaderFailsAndSucceedsExactlyAsTheLibraryOnBrokenMembers) {
    // The replacements cover each JSON type and some edges: 4294967296 is one past the largest
    // unsigned 32-bit value, -0.0 is a signed zero, 1e300 is too large for any integer field, and
    // "Process" and "Traffic" are the type texts of graph path elements.
    const json replacements[] = {nullptr, true, 0, -1, 4294967296ull, 1.5, -0.0, 1e300, "", "Process", "Traffic",
                                 json::array(), json::array({"x", 1}), json::object(), json::object({{"k", 1}})};
    for (const EventDto& e : documentsToBreak()) {
        const json document = json::parse(referenceText(e));
        std::vector<json::json_pointer> paths;
        collectPaths(document, json::json_pointer(), paths);
        for (const json::json_pointer& path : paths) {
            // Each removal works on a fresh copy, so removals never pile up across paths.
            json without = document;
            json& parent = without[path.parent_pointer()];
            // An object loses the member by its key. An array loses it by the index parsed from
            // the pointer's last token, which shifts the later elements down.
            if (parent.is_object()) {
                parent.erase(path.back());
            } else {
                parent.erase(std::stoul(path.back()));
            }
            expectSameRead(without.dump(), "without " + path.to_string());
            for (const json& replacement : replacements) {
                // Assigning through the pointer replaces the whole value at that path, even if it
                // is an object or an array.
                json changed = document;
                changed[path] = replacement;
                expectSameRead(changed.dump(), path.to_string() + " = " + replacement.dump());
            }
            // The same key twice: the library keeps the last.
            if (path.parent_pointer().empty()) {
                const std::string text = document.dump();
                // member is the key, its original value and a comma; since the dump is key-sorted,
                // "count" would come out as {"count":1,"@timestamp":...,"count":1,...}.
                const std::string member = "\"" + path.back() + "\":" + document[path].dump() + ",";
                expectSameRead("{" + member + text.substr(1), "twice " + path.to_string());
                json changed = document;
                // Here the later copy holds "other", so only a reader that keeps the last value
                // gives the reference's record or error.
                changed[path] = "other";
                expectSameRead("{" + member + changed.dump().substr(1), "twice, last differs " + path.to_string());
            }
        }
        // Unknown members, one at the top level and one inside host, must be treated the same way
        // on both sides.
        json extra = document;
        extra["zzz"] = 1;
        expectSameRead(extra.dump(), "extra member");
        extra = document;
        extra["host"]["extra"] = 1;
        expectSameRead(extra.dump(), "extra host member");
    }
}

// Text that is not one well-formed document: every cut of a document,
// trailing bytes, bad UTF-8 or raw control bytes inside a text, and numbers
// of every form in each numeric field.
TEST(EventCodecTest, ReaderFailsExactlyAsTheLibraryOnBrokenText) {
    // A small CPU document with usage 0.5 and cores 2 serves as the base for every edit below.
    const std::string text = referenceText(with(dto::CPUSTATUSLABEL, CpuStatusDto::CpuStatus{0.5, 2}));
    // Every prefix from empty to one byte short of the whole; none of them is a complete document.
    for (std::size_t cut = 0; cut < text.size(); ++cut) {
        expectSameRead(text.substr(0, cut), "cut at " + std::to_string(cut));
    }
    // \f and \v are not JSON whitespace, and NUL, an invalid byte and both comment forms are not
    // JSON either; each is tried both before and after the document.
    for (const std::string& trailing : std::vector<std::string>{"x", "{}", "]", "}", ",", "\f", "\v", " 1", std::string(1, '\0'), "\xFF",
                                        "/* c */", "// c"}) {
        expectSameRead(text + trailing, "trailing " + trailing);
        expectSameRead(trailing + text, "leading " + trailing);
    }
    // Points at the hostname's value, so every insertion below lands inside a JSON string.
    const std::size_t host = text.find("web-01");
    for (const std::string& inside : BROKEN) {
        expectSameRead(text.substr(0, host) + inside + text.substr(host), "inside " + inside);
    }
    // Raw bytes 0 to 31 inside a string, where JSON requires them to be escaped.
    for (int c = 0; c < 0x20; ++c) {
        expectSameRead(text.substr(0, host) + static_cast<char>(c) + text.substr(host), "raw byte " + std::to_string(c));
    }
    for (const std::string& escape : std::vector<std::string>{"\\u0000", "\\ud83d\\ude00", "\\ud800", "\\udc00x", "\\u12", "\\x", "\\/",
                                      "\\U0041", "\\u00e9"}) {
        expectSameRead(text.substr(0, host) + escape + text.substr(host), "escape " + escape);
    }
    // These are the exact member texts the reference writes; each numeric spelling replaces one of
    // them, usage being a double and cores an integer.
    const std::string usage = "\"usage\":0.5";
    const std::string cores = "\"cores\":2";
    // The spellings cover leading zeros, bare dots, exponents that overflow and underflow, each of
    // the int32, int64 and uint64 bounds with one past it, long digit strings, and forms that JSON
    // does not allow.
    for (const std::string& number : std::vector<std::string>{"0", "-0", "-0.0", "1", "01", "1.", ".5", "1e5", "1E+2", "1e-400", "1e400", "-1e400",
                                      "2147483647", "2147483648", "-2147483648", "-2147483649", "9223372036854775807",
                                      "9223372036854775808", "18446744073709551615", "18446744073709551616",
                                      "123456789012345678901234567890", "0.1000000000000000055511151231257827", "3.14159265358979323846264338327950288",
                                      "1.00000000000000011102230246251565404236316680908203125", "1234567890123456789.5",
                                      "0.1234567890123456789", "12345678901234567890e-20",
                                      "4.9406564584124654e-324", "2.2250738585072011e-308", "1.7976931348623157e308",
                                      "2.5", "-2.5", "+1", "NaN", "Infinity", "0x10", "1_0"}) {
        std::string changed = text;
        changed.replace(changed.find(usage), usage.size(), "\"usage\":" + number);
        expectSameRead(changed, "usage " + number);
        changed = text;
        changed.replace(changed.find(cores), cores.size(), "\"cores\":" + number);
        expectSameRead(changed, "cores " + number);
    }
    // Keys spelt with escapes are the same keys to the library.
    std::string escapedKey = text;
    // 9 is the length of the quoted key "message" that is replaced.
    escapedKey.replace(escapedKey.find("\"message\""), 9, "\"m\\u0065ssage\"");
    expectSameRead(escapedKey, "escaped key");
    // Whole texts that are not an event object, the empty text included, plus an object whose only
    // member has the wrong type.
    for (const std::string& other : std::vector<std::string>{"", "[]", "null", "1", "\"x\"", "{}", "[{}]", "{\"@timestamp\":1}"}) {
        expectSameRead(other, "document " + other);
    }
}
