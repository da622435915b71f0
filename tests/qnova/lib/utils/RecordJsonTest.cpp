/*
 * Tests the JSON mapping of the status records, the host and agent info and the record metadata,
 * plus one kilobyte-to-gigabyte conversion. Each record is written to a fixed document text and,
 * where the reader allows, read back. Failures are compared by the JSON library's exception id,
 * which readError captures: 3xx ids mark wrong types and 4xx ids missing keys or indexes. The
 * metadata reader also works as a patch, where members the input leaves out stay and a failing
 * input leaves the record unchanged.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qnova/lib/utils/ByteConversion.h"
#include "qnova/lib/utils/CpuStatus.h"
#include "qnova/lib/utils/HostInfo.h"
#include "qnova/lib/utils/MemoryStatus.h"
#include "qnova/lib/utils/QnovaInfo.h"
#include "qnova/lib/utils/RecordMetadata.h"
#include "qnova/lib/utils/WifiStatus.h"

using nlohmann::json;

namespace {

// The JSON library's error id of reading `document` into a T, 0 when it reads.
template <typename T>
int readError(const json& document) {
    try {
        (void)document.get<T>();
        return 0;
    } catch (const json::exception& e) {
        return e.id;
    }
}

qnova_lib::RecordMetadata sampleMetadata() {
    // Holds the ECS version, the host (name, ip, os type, os version), then the agent id and tags;
    // both metadata tests start from this value.
    return {"8.11.0", {"web-1", "10.0.0.1", "Linux", "6.1.0"}, {"agent-7", {"0.0.0"}}};
}

}  // namespace

TEST(ByteConversionTest, DividesKilobytesByBinaryMega) {
    EXPECT_EQ(qnova_lib::ByteConversion::convertKilobyteToGigabyte(1048576.0), 1.0);
    EXPECT_EQ(qnova_lib::ByteConversion::convertKilobyteToGigabyte(1572864.0), 1.5);
    // The divisor is 1024 * 1024: 16384000 / 1048576 gives 15.625.
    EXPECT_EQ(qnova_lib::ByteConversion::convertKilobyteToGigabyte(16384000ULL), 15.625);
}

TEST(StatusRecordJsonTest, WritesHostDocumentsAndReadsThemBack) {
    EXPECT_EQ(json(qnova_lib::CpuStatus{0.5}).dump(), R"({"host":{"cpu":{"usage":0.5}}})");
    EXPECT_EQ(json(qnova_lib::MemoryStatus{0.5}).dump(), R"({"host":{"memory":{"usage":0.5}}})");
    // Each status nests under a host member, and WifiStatus's signalStrength is written under the
    // key "signal".
    EXPECT_EQ(json(qnova_lib::WifiStatus{-52.0}).dump(), R"({"host":{"wifi":{"signal":-52.0}}})");
    EXPECT_EQ(json(qnova_lib::CpuStatus{0.25}).get<qnova_lib::CpuStatus>().usage, 0.25);
    EXPECT_EQ(json(qnova_lib::MemoryStatus{0.75}).get<qnova_lib::MemoryStatus>().usage, 0.75);
    EXPECT_EQ(json(qnova_lib::WifiStatus{-58.0}).get<qnova_lib::WifiStatus>().signalStrength, -58.0);

    struct Case {
        const char* name;
        const char* document;
        int id;
    };
    // A missing host or usage is the library's key-not-found error (403), a text or null usage is
    // a type error (302), and a host that is an array cannot be looked up by key (304).
    const Case cases[] = {
        {"no host", R"({"cpu":{"usage":0.5}})", 403},
        {"no usage", R"({"host":{"cpu":{}}})", 403},
        {"text usage", R"({"host":{"cpu":{"usage":"0.5"}}})", 302},
        {"null usage", R"({"host":{"cpu":{"usage":null}}})", 302},
        {"host not an object", R"({"host":[]})", 304},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(readError<qnova_lib::CpuStatus>(json::parse(c.document)), c.id);
    }
}

TEST(HostInfoJsonTest, WritesNestedHostAndReadsItBack) {
    const qnova_lib::HostInfo host{"web-1", "10.0.0.1", "Linux", "6.1.0"};
    const json document = host;
    EXPECT_EQ(document.dump(),
              R"({"host":{"hostname":"web-1","ip":"10.0.0.1","os":{"type":"Linux","version":"6.1.0"}}})");
    EXPECT_EQ(document.get<qnova_lib::HostInfo>(), host);
    EXPECT_EQ(readError<qnova_lib::HostInfo>(json::parse(R"({"host":{"hostname":"a","ip":"b","os":{"type":"c"}}})")),
              403);
    // The numeric hostname fails with 302 before the empty os object is reached, so hostname is
    // read ahead of os.
    EXPECT_EQ(readError<qnova_lib::HostInfo>(json::parse(R"({"host":{"hostname":1,"ip":"b","os":{}}})")), 302);
}

TEST(QnovaInfoJsonTest, ReaderTakesLabelsAsTextAndTheFirstTag) {
    const qnova_lib::QnovaInfo info{"agent-7", {"0.0.0"}};
    const json written = info;
    // The writer puts the id inside a labels object, but the reader below wants labels as plain
    // text and keeps only the first tag. The writer's own document therefore does not read back
    // (302).
    EXPECT_EQ(written.dump(), R"({"labels":{"qnovaId":"agent-7"},"tags":["0.0.0"]})");

    const auto read = json::parse(R"({"labels":"agent-9","tags":["1.2.3","ignored"]})").get<qnova_lib::QnovaInfo>();
    EXPECT_EQ(read.qnovaId, "agent-9");
    EXPECT_EQ(read.tags[0], "1.2.3");

    struct Case {
        const char* name;
        json document;
        int id;
    };
    // An empty tags array fails on its first index with 401, and a missing tags member with 403.
    const Case cases[] = {
        {"the writer's own document", written, 302},
        {"empty tags", json::parse(R"({"labels":"a","tags":[]})"), 401},
        {"tags not an array", json::parse(R"({"labels":"a","tags":"x"})"), 302},
        {"tag not text", json::parse(R"({"labels":"a","tags":[1]})"), 302},
        {"no tags", json::parse(R"({"labels":"a"})"), 403},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(readError<qnova_lib::QnovaInfo>(c.document), c.id);
    }
}

TEST(RecordMetadataJsonTest, WritesMergedMembersAndReadsBackItsOwnDocument) {
    const qnova_lib::RecordMetadata metadata = sampleMetadata();
    const json written = metadata;
    EXPECT_EQ(written.dump(),
              R"({"ecs":{"version":"8.11.0"},)"
              R"("host":{"hostname":"web-1","ip":"10.0.0.1","os":{"type":"Linux","version":"6.1.0"}},)"
              R"("labels":{"qnovaId":"agent-7"},"tags":["0.0.0"]})");

    qnova_lib::RecordMetadata read;
    // Unlike QnovaInfo's reader, the metadata reader takes labels as the object the writer
    // produces, so the written document reads back equal.
    from_json(written, read);
    EXPECT_EQ(read, metadata);
}

TEST(RecordMetadataJsonTest, PatchKeepsWhatTheInputLeavesOutAndFailsWithoutChange) {
    struct Case {
        const char* name;
        const char* patch;
        int id;  // 0: applies
        qnova_lib::RecordMetadata expected;
    };
    qnova_lib::RecordMetadata newIp = sampleMetadata();
    newIp.hostInfo.ip = "10.0.0.2";
    qnova_lib::RecordMetadata newIdAndTag = sampleMetadata();
    newIdAndTag.qnovaInfo = {"agent-8", {"1.0.0"}};
    // Each patch is applied to a fresh sample. A null version removes the member, so the read then
    // misses it (403), and text labels are a type error here (302). After any failure the record
    // must still equal the sample.
    const Case cases[] = {
        {"empty patch", "{}", 0, sampleMetadata()},
        {"one host field", R"({"host":{"ip":"10.0.0.2"}})", 0, newIp},
        {"labels and tags", R"({"labels":{"qnovaId":"agent-8"},"tags":["1.0.0"]})", 0, newIdAndTag},
        {"removes the version", R"({"ecs":{"version":null}})", 403, sampleMetadata()},
        {"labels as text", R"({"labels":"agent-8"})", 302, sampleMetadata()},
        {"not an object", "[1]", 304, sampleMetadata()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qnova_lib::RecordMetadata record = sampleMetadata();
        int id = 0;
        try {
            from_json(json::parse(c.patch), record);
        } catch (const json::exception& e) {
            id = e.id;
        }
        EXPECT_EQ(id, c.id);
        EXPECT_EQ(record, c.expected);
    }
}
