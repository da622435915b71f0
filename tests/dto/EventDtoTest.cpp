/*
 * Checks how EventDto converts to and from the library's JSON and how EventWriter writes it:
 * golden texts for each payload kind, read back into equal records. It also checks member-wise
 * writing and the reuse of a base's text for stamped variants, and that a payload is written only
 * when its label names it. Further tests cover integer bounds, the reader's error kinds and ids,
 * NaN status values, the replacement of invalid UTF-8, and the indented array form. Keys come out
 * sorted, so each golden text lists members alphabetically.
 */
#include "dto/EventDto.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dto/EventWriter.h"

using json = nlohmann::json;
using dto::EventDto;
using dto::EventWriter;

namespace {

// The host members baseEvent writes, in key order. The status payloads add their own member among
// these, which is why the memory case has to spell host out in full.
const std::string BASE_HOST = R"("hostname":"h","ip":"10.0.0.1","os":{"type":"linux","version":"6.1"})";

// Short values keep the golden documents readable; timestamp, tag and qnovaId fill head, tags and
// tail.
EventDto baseEvent() {
    EventDto e;
    e.timestamp = "2026-01-02T03:04:05Z";
    e.tag = "0.0.0";
    e.hostname = "h";
    e.ip = "10.0.0.1";
    e.osType = "linux";
    e.osVersion = "6.1";
    e.qnovaId = "agent-1";
    return e;
}

// argsCount matches the three args, as the golden args_count of 3 expects.
ProcessCreationDto::ProcessCreation process() {
    ProcessCreationDto::ProcessCreation p;
    p.parentPid = 1;
    p.pid = 42;
    p.executable = "/bin/echo";
    p.parentExecutable = "bash";
    p.args = {"/bin/echo", "hello", "world"};
    p.userName = "root";
    p.argsCount = 3;
    return p;
}

// Includes an application, which the golden network member carries next to the community ids.
NetworkConnectionDto::NetworkConnection network() {
    NetworkConnectionDto::NetworkConnection n;
    n.sourceIp = "127.0.0.1";
    n.sourcePort = 40000;
    n.destinationIp = "127.0.0.1";
    n.destinationPort = 80;
    n.transport = "tcp";
    n.communityId = "1:abc=";
    n.altCommunityId = "1:def=";
    n.pid = 42;
    n.application = "curl";
    n.direction = "outbound";
    return n;
}

// HIGH_LEVEL_ALERT is written as static_level "Critical" in the alert golden document.
AlertDto::Alert alert() {
    AlertDto::Alert a;
    a.author = "me";
    a.category = "process_creation";
    a.id = "r-1";
    a.name = "Echo run";
    a.occurred = "2026-01-02T03:04:05Z";
    a.staticLevel = AlertDto::HIGH_LEVEL_ALERT;
    return a;
}

// Parses with the library and converts through EventDto's from_json; both malformed text and a
// failed conversion throw json exceptions.
EventDto readBack(const std::string& text) { return json::parse(text).get<EventDto>(); }

}  // namespace

TEST(EventDtoTest, DefaultEventDocumentIsExact) {
    const EventDto e;
    // Members are sorted, and '@' sorts before letters. The default count is 1 and the ecs version
    // 8.11.0, and the empty default tag still becomes a one-element tags array.
    EXPECT_EQ(EventWriter::compact(e),
              R"({"@timestamp":"","analysis":"","count":1,"ecs":{"version":"8.11.0"},)"
              R"("host":{"hostname":"","ip":"","os":{"type":"","version":""}},)"
              R"("labels":{"qnovaId":""},"message":"","tags":[""]})");
    // Reading the default text back must give back the default record, field for field.
    EXPECT_EQ(readBack(EventWriter::compact(e)), e);
}

// Golden documents of each payload kind, each read back into an equal event.
TEST(EventDtoTest, PayloadDocumentsAreExactAndReadBack) {
    struct Case {
        const char* name;
        EventDto event;
        std::string document;
    };
    std::vector<Case> cases;
    // "@timestamp" always comes first, and "labels" sits between "host" and "message", so these
    // pieces wrap every golden document.
    const std::string head = R"({"@timestamp":"2026-01-02T03:04:05Z",)";
    const std::string tail = R"("labels":{"qnovaId":"agent-1"},)";
    {
        EventDto e = baseEvent();
        e.message = dto::PROCESSCREATIONLABEL;
        e.payload = process();
        cases.push_back({"process", e,
                         head + R"("analysis":"","count":1,"ecs":{"version":"8.11.0"},"host":{)" + BASE_HOST +
                             "}," + tail +
                             R"("message":"Process_Creation","process":{"args":["/bin/echo","hello","world"],)"
                             R"("args_count":3,"executable":"/bin/echo","parent":{"executable":"bash","pid":1},)"
                             R"("pid":42},"tags":["0.0.0"],"user":{"name":"root"}})"});
    }
    {
        EventDto e = baseEvent();
        e.message = dto::NETWORKCONNECTIONLABEL;
        e.payload = network();
        cases.push_back({"network", e,
                         head + R"("analysis":"","count":1,"destination":{"ip":"127.0.0.1","port":80},)"
                                R"("ecs":{"version":"8.11.0"},"host":{)" + BASE_HOST + "}," + tail +
                             R"("message":"Network_Connection","network":{"alt_community_id":"1:def=",)"
                             R"("application":"curl","community_id":"1:abc=","direction":"outbound",)"
                             R"("transport":"tcp"},"process":{"pid":42},"source":{"ip":"127.0.0.1","port":40000},)"
                             R"("tags":["0.0.0"]})"});
    }
    {
        EventDto e = baseEvent();
        e.message = dto::SOFTWAREINSTALLEDLABEL;
        e.payload = SoftwareInstalledDto::SoftwareInstalled{"bash", "5.2", "Debian <d@d.org>", ""};
        cases.push_back({"software", e,
                         head + R"("analysis":"","count":1,"ecs":{"version":"8.11.0"},"host":{)" + BASE_HOST +
                             "}," + tail +
                             R"("message":"Software_Installed","package":{"installed":"","name":"bash",)"
                             R"("publisher":"Debian <d@d.org>","version":"5.2"},"tags":["0.0.0"]})"});
    }
    {
        EventDto e = baseEvent();
        e.message = dto::CPUSTATUSLABEL;
        e.payload = CpuStatusDto::CpuStatus{0.25, 4};
        // "cpu" sorts before "hostname", so the CPU member opens the host object.
        cases.push_back({"cpu", e,
                         head + R"("analysis":"","count":1,"ecs":{"version":"8.11.0"},)"
                                R"("host":{"cpu":{"cores":4,"usage":0.25},)" + BASE_HOST + "}," + tail +
                             R"("message":"cpu_status","tags":["0.0.0"]})"});
    }
    {
        EventDto e = baseEvent();
        e.message = dto::MEMORYSTATUSLABEL;
        e.payload = MemoryStatusDto::MemoryStatus{0.5, 15.5};
        // "memory" sorts between "ip" and "os", so BASE_HOST cannot be used whole here.
        cases.push_back({"memory", e,
                         head + R"("analysis":"","count":1,"ecs":{"version":"8.11.0"},)"
                                R"("host":{"hostname":"h","ip":"10.0.0.1","memory":{"total":15.5,"usage":0.5},)"
                                R"("os":{"type":"linux","version":"6.1"}},)" + tail +
                             R"("message":"memory_status","tags":["0.0.0"]})"});
    }
    {
        EventDto e = baseEvent();
        e.message = dto::WIFISTATUSLABEL;
        e.payload = WifiStatusDto::WifiStatus{-52.0, true, "home", "a4:00:00:00:00:01"};
        // "wifi" sorts after "os" and so follows BASE_HOST; -52.0 keeps its ".0" in the writing.
        cases.push_back({"wifi", e,
                         head + R"("analysis":"","count":1,"ecs":{"version":"8.11.0"},)"
                                R"("host":{)" + BASE_HOST +
                             R"(,"wifi":{"bssid":"a4:00:00:00:00:01","is_connected":true,"signal_strength":-52.0,"ssid":"home"}},)" +
                             tail + R"("message":"wifi_status","tags":["0.0.0"]})"});
    }
    {
        EventDto e = baseEvent();
        e.message = dto::GRAPHLABEL;
        GraphNodeDto::GraphNode g;
        g.path.emplace_back(GraphNodeDto::PROCESSNODELABEL, ProcessNodeDto::ProcessNode{"bash"});
        g.path.emplace_back(GraphNodeDto::TRAFFICNODELABEL,
                            TrafficNodeDto::TrafficNode{"127.0.0.1", 1, "127.0.0.2", 2, "udp", "1:x", "outbound"});
        e.payload = g;
        // Each path element's members are sorted with "type" last. The traffic node's fields map
        // to source_ip, source_port, destination_ip, destination_port, protocol, community_id and
        // direction.
        cases.push_back({"graph", e,
                         head + R"("analysis":"","count":1,"ecs":{"version":"8.11.0"},"host":{)" + BASE_HOST +
                             "}," + tail +
                             R"("message":"Graph","path":[{"executable":"bash","type":"Process"},)"
                             R"({"community_id":"1:x","destination_ip":"127.0.0.2","destination_port":2,)"
                             R"("direction":"outbound","protocol":"udp","source_ip":"127.0.0.1","source_port":1,)"
                             R"("type":"Traffic"}],"tags":["0.0.0"]})"});
    }
    {
        EventDto e = baseEvent();
        e.message = dto::PROCESSCREATIONLABEL;
        e.analysis = "Provenance_Data";
        e.payload = process();
        e.analysisPayload = ProvenanceDto::Provenance{{{1, "init"}, {4294967295u, "bash"}}};
        // Provenance is written as a top-level parent_processes array, which sorts before
        // "process"; the largest unsigned 32-bit pid comes out unchanged.
        cases.push_back({"provenance", e,
                         head + R"("analysis":"Provenance_Data","count":1,"ecs":{"version":"8.11.0"},"host":{)" +
                             BASE_HOST + "}," + tail +
                             R"("message":"Process_Creation",)"
                             R"("parent_processes":[{"executable":"init","pid":1},{"executable":"bash","pid":4294967295}],)"
                             R"("process":{"args":["/bin/echo","hello","world"],)"
                             R"("args_count":3,"executable":"/bin/echo","parent":{"executable":"bash","pid":1},)"
                             R"("pid":42},"tags":["0.0.0"],"user":{"name":"root"}})"});
    }
    {
        EventDto e = baseEvent();
        e.message = dto::NETWORKCONNECTIONLABEL;
        e.analysis = "Alerts";
        e.payload = network();
        e.analysisPayload = alert();
        // The alert is spread over risk, rule and threat, while the network payload adds
        // destination, network, a process holding only pid, and source.
        cases.push_back({"alert on network", e,
                         head + R"("analysis":"Alerts","count":1,"destination":{"ip":"127.0.0.1","port":80},)"
                                R"("ecs":{"version":"8.11.0"},"host":{)" + BASE_HOST + "}," + tail +
                             R"("message":"Network_Connection","network":{"alt_community_id":"1:def=",)"
                             R"("application":"curl","community_id":"1:abc=","direction":"outbound",)"
                             R"("transport":"tcp"},"process":{"pid":42},)"
                             R"("risk":{"static_level":"Critical"},)"
                             R"("rule":{"author":"me","category":"process_creation","id":"r-1","name":"Echo run"},)"
                             R"("source":{"ip":"127.0.0.1","port":40000},"tags":["0.0.0"],)"
                             R"("threat":{"enrichments":{"matched":{"occurred":"2026-01-02T03:04:05Z"}}}})"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(EventWriter::compact(c.event), c.document);
        EXPECT_EQ(readBack(c.document), c.event);
        // Written member by member, and a variant's document from its unchanged
        // members' text: what an event log's stamp changes, the status payloads'
        // host member included.
        const EventWriter::Members members = EventWriter::compactMembers(json(c.event));
        EXPECT_EQ(members.text, c.document);
        // Changes only the fields a stamp changes. Since hostname lives in host, a status
        // payload's host member changes too, and the writer must rebuild it rather than reuse it.
        EventDto stamped = c.event;
        stamped.hostname = "other-host";
        stamped.qnovaId = "agent-7";
        stamped.tag = "9.9.9";
        // Writing from the base's text and ends must give exactly the full writing of the stamped
        // record.
        EXPECT_EQ(EventWriter::compactReusing(json(stamped), json(c.event), members.text, members.ends),
                  EventWriter::compact(stamped));
    }
}

// A variant may differ anywhere, hold members its base lacks or lack some of
// its base's; text that is not UTF-8 is replaced the same way either way.
TEST(EventDtoTest, VariantDocumentsMatchTheirWholeWriting) {
    // The base holds an invalid byte and a control byte next to a quote, so the reused text has
    // both replacements and escapes in it.
    const json base = {{"a", "bad \xC3 byte"}, {"b", {{"args", {"\x01\"", "x"}}}}, {"d", 1}};
    const EventWriter::Members members = EventWriter::compactMembers(base);
    ASSERT_EQ(members.text, EventWriter::dump(base));
    // The variants are: the base unchanged, a nested change, members added and one removed, only
    // one member left, an empty object, and an array in place of an object.
    const json variants[] = {
        base,
        {{"a", "bad \xC3 byte"}, {"b", {{"args", {"changed"}}}}, {"d", 1}},
        {{"0", true}, {"a", "bad \xC3 byte"}, {"d", 1}, {"e", nullptr}},
        {{"b", {{"args", {"\x01\"", "x"}}}}},
        json::object(),
        json::array({1, 2}),
    };
    for (const json& variant : variants) {
        // dump with the replace handler keeps the trace from throwing on the invalid byte, which a
        // plain dump would reject.
        SCOPED_TRACE(variant.dump(-1, ' ', false, json::error_handler_t::replace));
        EXPECT_EQ(EventWriter::compactReusing(variant, base, members.text, members.ends), EventWriter::dump(variant));
    }
    // An empty object still writes as "{}".
    EXPECT_EQ(EventWriter::compactMembers(json::object()).text, "{}");
}

TEST(EventDtoTest, AlertOnProcessReadsBothPayloadsAndNames) {
    EventDto e = baseEvent();
    e.message = dto::PROCESSCREATIONLABEL;
    e.analysis = "Alerts";
    e.payload = process();
    e.analysisPayload = alert();
    // The keys come out sorted: the alert adds risk, rule and threat, and the process adds process
    // and user, 13 members in all.
    const json doc = e;
    std::vector<std::string> keys;
    for (const auto& [k, v] : doc.items()) {
        keys.push_back(k);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"@timestamp", "analysis", "count", "ecs", "host", "labels",
                                              "message", "process", "risk", "rule", "tags", "threat", "user"}));
    const EventDto back = doc.get<EventDto>();
    // std::get throws if the read put the other alternative in either payload.
    EXPECT_EQ(std::get<AlertDto::Alert>(back.analysisPayload).name, "Echo run");
    EXPECT_EQ(std::get<ProcessCreationDto::ProcessCreation>(back.payload).userName, "root");
}

TEST(EventDtoTest, PayloadIsWrittenOnlyWhenTheLabelNamesIt) {
    EventDto e = baseEvent();
    // With an empty message, the process payload is ignored when written.
    e.payload = process();  // message names no payload
    const json doc = e;
    // Only the eight base members are written: @timestamp, analysis, count, ecs, host, labels,
    // message and tags.
    EXPECT_EQ(doc.size(), 8u);
    // With no label, the read back leaves the payload empty, not holding a process.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(doc.get<EventDto>().payload));

    EventDto broken = baseEvent();
    broken.message = dto::PROCESSCREATIONLABEL;
    // The label names a process payload, but the record holds none, so std::get throws.
    EXPECT_THROW(EventWriter::compact(broken), std::bad_variant_access);
    broken.payload = process();
    broken.analysis = "Alerts";
    // Now the payload is present, but the Alerts analysis has no alert payload to write.
    EXPECT_THROW(EventWriter::compact(broken), std::bad_variant_access);
}

TEST(EventDtoTest, CountAndTagsBoundaries) {
    // Both ends of the unsigned 32-bit count survive a round trip.
    for (std::uint32_t count : {0u, 4294967295u}) {
        EventDto e;
        e.count = count;
        EXPECT_EQ(readBack(EventWriter::compact(e)).count, count);
    }
    json doc = EventDto{};
    // A second tag is read past: only the first becomes tag, and writing back gives a one-element
    // array.
    doc["tags"] = {"first", "second"};
    const EventDto e = doc.get<EventDto>();
    EXPECT_EQ(e.tag, "first");
    EXPECT_EQ(json(e)["tags"], json::array({"first"}));
}

// The reader's failures, by kind and id (messages are the library's own).
TEST(EventDtoTest, ReaderErrorsAreTheLibrarysByKindAndId) {
    // Each case edits a default document into one the reader must reject, with the library's kind
    // name and numeric id.
    struct Case {
        const char* name;
        std::function<void(json&)> edit;
        const char* kind;
        int id;
    };
    const Case cases[] = {
        {"no labels", [](json& d) { d.erase("labels"); }, "out_of_range", 403},
        {"empty tags", [](json& d) { d["tags"] = json::array(); }, "out_of_range", 401},
        {"tags not array", [](json& d) { d["tags"] = "x"; }, "type_error", 302},
        {"count negative", [](json& d) { d["count"] = -1; }, "out_of_range", 406},
        {"count too large", [](json& d) { d["count"] = 4294967296ull; }, "out_of_range", 406},
        {"count boolean", [](json& d) { d["count"] = true; }, "type_error", 302},
        {"count 1e20", [](json& d) { d["count"] = 1e20; }, "out_of_range", 406},
        {"timestamp number", [](json& d) { d["@timestamp"] = 5; }, "type_error", 302},
        {"host not object", [](json& d) { d["host"] = 1; }, "type_error", 304},
        {"alert without rule", [](json& d) { d["analysis"] = "Alerts"; }, "out_of_range", 403},
        {"process without user",
         [](json& d) {
             d["message"] = "Process_Creation";
             // Merging the process payload's own object adds its top-level members, user among
             // them, so that erasing user leaves just that one member missing.
             d.merge_patch(json(process()));
             d.erase("user");
         },
         "out_of_range", 403},
        {"pid negative",
         [](json& d) {
             d["message"] = "Process_Creation";
             d.merge_patch(json(process()));
             d["process"]["pid"] = -1;
         },
         "out_of_range", 406},
        {"path not array",
         [](json& d) {
             d["message"] = "Graph";
             d["path"] = json::object();
         },
         "type_error", 302},
        {"parent_processes not array",
         [](json& d) {
             d["analysis"] = "Provenance_Data";
             d["parent_processes"] = 3;
         },
         "type_error", 302},
        {"provenance element without pid",
         [](json& d) {
             d["analysis"] = "Provenance_Data";
             d["parent_processes"] = {{{"executable", "x"}}};
         },
         "type_error", 302},
        {"wifi signal text",
         [](json& d) {
             d["message"] = "wifi_status";
             d["host"]["wifi"] = {{"signal_strength", "x"}, {"is_connected", false}, {"ssid", ""}, {"bssid", ""}};
         },
         "type_error", 302},
        {"not an object", [](json& d) { d = json::array(); }, "type_error", 302},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from a fresh default document, so edits never carry over between
        // cases.
        json doc = EventDto{};
        c.edit(doc);
        try {
            (void)doc.get<EventDto>();
            // Reached only if no exception was thrown. Exceptions that are not json exceptions
            // escape and fail the test.
            ADD_FAILURE() << "read succeeded";
        } catch (const json::exception& e) {
            // The library's message text names the kind, such as type_error, so a substring search
            // checks it.
            EXPECT_EQ(std::string(e.what()).find(c.kind) != std::string::npos, true) << e.what();
            EXPECT_EQ(e.id, c.id) << e.what();
        }
    }
}

// NaN has no JSON number form, so it is written as null and read back as NaN.
TEST(EventDtoTest, NanStatusValuesTravelAsNullAndReadBack) {
    EventDto e;
    e.message = dto::WIFISTATUSLABEL;
    e.payload = WifiStatusDto::WifiStatus{std::numeric_limits<double>::quiet_NaN(), false, "", ""};
    const std::string text = EventWriter::compact(e);
    EXPECT_NE(text.find(R"("signal_strength":null)"), std::string::npos);
    const EventDto back = readBack(text);
    EXPECT_TRUE(std::isnan(std::get<WifiStatusDto::WifiStatus>(back.payload).signalStrength));

    e.message = dto::CPUSTATUSLABEL;
    // Infinity is written as null too, so it comes back as NaN, not as infinity.
    e.payload = CpuStatusDto::CpuStatus{std::numeric_limits<double>::infinity(), 2};
    EXPECT_TRUE(std::isnan(std::get<CpuStatusDto::CpuStatus>(readBack(EventWriter::compact(e)).payload).usage));
}

TEST(EventDtoTest, InvalidUtf8IsReplacedNotThrown) {
    EventDto e;
    e.message = dto::PROCESSCREATIONLABEL;
    ProcessCreationDto::ProcessCreation p;
    // Invalid bytes go into a payload field, an argument and a base field, so each path of the
    // writer meets them.
    p.executable = "/tmp/bad\xFF\xFEname";
    p.args = {"a\xC3"};
    e.payload = p;
    e.hostname = "h\x80";
    const std::string text = EventWriter::compact(e);
    const EventDto back = readBack(text);
    // Each invalid byte becomes one three-byte replacement sequence, so \xFF\xFE turns into two,
    // and the cut "a\xC3" keeps its "a" plus one.
    EXPECT_EQ(std::get<ProcessCreationDto::ProcessCreation>(back.payload).executable,
              "/tmp/bad\xEF\xBF\xBD\xEF\xBF\xBDname");
    EXPECT_EQ(std::get<ProcessCreationDto::ProcessCreation>(back.payload).args[0], "a\xEF\xBF\xBD");
    EXPECT_EQ(back.hostname, "h\xEF\xBF\xBD");
    // Writing an array of such records must not throw either.
    EXPECT_NO_THROW(EventWriter::array({e, e}));
}

TEST(EventDtoTest, ArrayIsIndentedByFourSpaces) {
    // No events are written as a bare "[]", with no newline inside.
    EXPECT_EQ(EventWriter::array({}), "[]");
    const std::string text = EventWriter::array({EventDto{}});
    // The first 24 characters show the array's object at four spaces and its members at eight.
    EXPECT_EQ(text.substr(0, 24), "[\n    {\n        \"@timest");
    // The indented array reads back into a vector equal to the one written.
    EXPECT_EQ(json::parse(text).get<std::vector<EventDto>>(), std::vector<EventDto>{EventDto{}});
}
