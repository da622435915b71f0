/*
 * Checks the JSON reading and writing of GraphNode paths. When a path is read, only elements whose
 * "type" names a known node kind are kept, and malformed elements throw. When it is written, the
 * pair's label decides whether and how an element is output. Empty GraphNode and Provenance
 * payloads write empty arrays and read back as empty.
 */
#include "dto/GraphNode.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dto/Provenance.h"

using json = nlohmann::json;

TEST(GraphNodeTest, ReaderSkipsUntypedAndUnknownElements) {
    // The path mixes a typed Process, an element with no type, a null, and an unknown "Socket"
    // type. Only "a" and "d" survive, and they keep their order with no gaps.
    const json doc = json::parse(R"({"path":[
        {"executable":"a","type":"Process"},
        {"executable":"b"},
        null,
        {"executable":"c","type":"Socket"},
        {"executable":"d","type":"Process"}]})");
    const auto g = doc.get<GraphNodeDto::GraphNode>();
    ASSERT_EQ(g.path.size(), 2u);
    EXPECT_EQ(std::get<ProcessNodeDto::ProcessNode>(g.path[0].second).executable, "a");
    EXPECT_EQ(std::get<ProcessNodeDto::ProcessNode>(g.path[1].second).executable, "d");

    // A string element is not skipped the way null is, so reading it throws type_error.
    EXPECT_THROW(json::parse(R"({"path":["x"]})").get<GraphNodeDto::GraphNode>(), json::type_error);
    // An incomplete Traffic element throws out_of_range instead of being skipped.
    EXPECT_THROW(json::parse(R"({"path":[{"type":"Traffic","source_ip":"","source_port":0,)"
                             R"("destination_ip":"","destination_port":0,"protocol":"","direction":""}]})")
                     .get<GraphNodeDto::GraphNode>(),
                 json::out_of_range);
}

TEST(GraphNodeTest, UnknownLabelIsLeftOutAndMismatchedNodeThrows) {
    GraphNodeDto::GraphNode g;
    // The label, not the type the variant holds, decides what is written, so the "Other" pair is
    // dropped silently.
    g.path.emplace_back("Other", ProcessNodeDto::ProcessNode{"x"});
    g.path.emplace_back(GraphNodeDto::PROCESSNODELABEL, ProcessNodeDto::ProcessNode{"y"});
    EXPECT_EQ(json(g).dump(), R"({"path":[{"executable":"y","type":"Process"}]})");

    GraphNodeDto::GraphNode bad;
    // A Traffic label over a ProcessNode makes the variant access fail with bad_variant_access.
    bad.path.emplace_back(GraphNodeDto::TRAFFICNODELABEL, ProcessNodeDto::ProcessNode{"x"});
    EXPECT_THROW({ json doc = bad; }, std::bad_variant_access);
}

TEST(GraphNodeTest, EmptyPayloadsWriteEmptyArrays) {
    EXPECT_EQ(json(GraphNodeDto::GraphNode{}).dump(), R"({"path":[]})");
    EXPECT_EQ(json(ProvenanceDto::Provenance{}).dump(), R"({"parent_processes":[]})");
    EXPECT_TRUE(json::parse(R"({"path":[]})").get<GraphNodeDto::GraphNode>().path.empty());
}
