/*
 * Pins the exact JSON of default ProcessCreation and NetworkConnection payloads. Also checks that
 * a ProcessCreation round trip keeps args and argsCount as given, and that arguments must be a
 * JSON array of strings.
 */
#include "dto/ProcessCreation.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dto/NetworkConnection.h"

using json = nlohmann::json;

TEST(ProcessCreationTest, DefaultsAreExact) {
    // The defaults are not all empty: NetworkConnection writes application "*" and process pid -1,
    // while ProcessCreation's numbers are all 0.
    EXPECT_EQ(json(ProcessCreationDto::ProcessCreation{}).dump(),
              R"({"process":{"args":[],"args_count":0,"executable":"","parent":{"executable":"","pid":0},)"
              R"("pid":0},"user":{"name":""}})");
    EXPECT_EQ(json(NetworkConnectionDto::NetworkConnection{}).dump(),
              R"({"destination":{"ip":"","port":0},"network":{"alt_community_id":"","application":"*",)"
              R"("community_id":"","direction":"","transport":""},"process":{"pid":-1},)"
              R"("source":{"ip":"","port":0}})");
}

TEST(ProcessCreationTest, ArgsCountIsIndependentOfArgsAndArgumentsAreStrings) {
    ProcessCreationDto::ProcessCreation p;
    p.args = {"only"};
    // A count of 3 with one argument survives the round trip, because nothing recomputes argsCount
    // from args.
    p.argsCount = 3;
    EXPECT_EQ(json(p).get<ProcessCreationDto::ProcessCreation>(), p);

    json doc = p;
    // Neither a mixed array nor a plain string is converted or split; both fail with type_error.
    doc["process"]["args"] = {"a", 1};
    EXPECT_THROW(doc.get<ProcessCreationDto::ProcessCreation>(), json::type_error);
    doc["process"]["args"] = "a b";
    EXPECT_THROW(doc.get<ProcessCreationDto::ProcessCreation>(), json::type_error);
}
