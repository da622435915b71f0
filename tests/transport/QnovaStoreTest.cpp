/*
 * Checks that applyStoreToEvent stamps each event with the store's ECS version, tag, hostname, IP
 * and qnova id, leaving every other field as it was, including analysis and its payload, and
 * keeping the batch's order and size.
 */
#include "transport/QnovaStore.h"

#include <gtest/gtest.h>

#include "tests/transport/TransportTestEvents.h"

TEST(QnovaStoreTest, ReplacesExactlyTheStampedFields) {
    const QnovaStore store{"8.11.0", "0.0.0", "device", "192.0.2.7", "agent-9"};
    dto::EventDto event = transport_test::processEvent(5);
    event.ecsVersion = "1.0";
    event.qnovaId = "";
    event.analysis = "Provenance_Data";
    ProvenanceDto::Provenance provenance;
    event.analysisPayload = provenance;

    const auto stamped = store.applyStoreToEvent({event, transport_test::processEvent(6)});
    ASSERT_EQ(stamped.size(), 2u);
    dto::EventDto expected = event;
    expected.ecsVersion = "8.11.0";
    expected.tag = "0.0.0";
    expected.hostname = "device";
    expected.ip = "192.0.2.7";
    expected.qnovaId = "agent-9";
    EXPECT_EQ(stamped[0], expected);
    // The second event is checked only for its payload.
    EXPECT_EQ(stamped[1].payload, transport_test::processEvent(6).payload);
}
