/*
 * Checks that the multiplexing exporter gives one batch to each of its members in turn. A
 * recording member keeps what it was handed and then alters its own copy, so it shows up if a
 * member sees another member's edits or misses a batch after another member threw. The second test
 * runs only as root. It sends one batch through two datagram exporters that share one sender set,
 * with the event log between them, and compares each output with that member's own rendering of
 * the events.
 */
#include "transport/MultiplexEventExporter.h"

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dto/EventWriter.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestEnvironment.h"
#include "tests/transport/TransportTestEvents.h"
#include "transport/Logger.h"
#include "transport/LoggingEventExporter.h"
#include "transport/UDPSocketEventExporter.h"

namespace {

// Keeps what it is given, changes its own copy, and can be told to fail.
class RecordingExporter : public IEventExporter {
public:
    explicit RecordingExporter(bool fails = false) : m_fails(fails) {}
    // The batch arrives by value, and the copy in received is taken before the edits below, so
    // received shows exactly what the multiplex passed in.
    void exportData(std::vector<dto::EventDto> batch) override {
        received.push_back(batch);
        for (auto& e : batch) {
            e.message = "changed by a member";
        }
        // Throws only after recording, so a failing member's batch still counts as received.
        if (m_fails) {
            throw std::runtime_error("member down");
        }
    }
    std::vector<std::vector<dto::EventDto>> received;

private:
    bool m_fails;
};

}  // namespace

TEST(MultiplexEventExporterTest, EveryMemberGetsItsOwnCopyEvenAfterOneFails) {
    auto first = std::make_shared<RecordingExporter>();
    auto failing = std::make_shared<RecordingExporter>(true);
    auto last = std::make_shared<RecordingExporter>();
    MultiplexEventExporter multiplex({first, failing, last});

    testing::internal::CaptureStderr();
    multiplex.exportData(transport_test::processEvents(2));
    // An empty batch still reaches every member, which the empty second entry of expected checks.
    multiplex.exportData({});
    const std::string err = testing::internal::GetCapturedStderr();

    const std::vector<std::vector<dto::EventDto>> expected{transport_test::processEvents(2), {}};
    EXPECT_EQ(first->received, expected);
    EXPECT_EQ(failing->received, expected);
    EXPECT_EQ(last->received, expected);
    // Members are counted from zero, so the failing middle one is member 1, and the message ends
    // with the exception's text.
    EXPECT_NE(err.find("member 1 failed, batch lost for it: member down"), std::string::npos) << err;

    // With no members, the multiplex still accepts a batch and exporting it does not throw.
    MultiplexEventExporter none({});
    EXPECT_NO_THROW(none.exportData(transport_test::processEvents(1)));
}

// The members share the batch's documents: the datagram senders one cut form
// per event, the event log the text of every member its stamp leaves alone.
// What each writes must still be exactly what it would write alone.
TEST(MultiplexEventExporterTest, SharedDocumentsAreWhatEachMemberWouldWriteAlone) {
    QNOVA_REQUIRE_ROOT();  // the receive buffers hold the whole batch
    using ProcessCreationDto::ProcessCreation;
    const auto senders = std::make_shared<UDPSocketSenders>();
    auto first = transport_test::listenerOnFreePort(senders);
    auto second = transport_test::listenerOnFreePort(senders);
    qnova_test::TempDir dir;
    const QnovaStore store{"8.11.0", "1.2.3", "stamped-host", "192.0.2.7", "agent-7"};
    MultiplexEventExporter multiplex(
        {std::make_shared<UDPSocketEventExporter>(first->port(), senders),
         std::make_shared<LoggingEventExporter>(std::make_shared<Logger>(1 << 20, 1, dir.file("logs"), "json"), store),
         std::make_shared<UDPSocketEventExporter>(second->port(), senders)});
    // Called once every exporter sharing senders is built, and before the first export.
    senders->complete();

    const auto withArgs = [](std::uint32_t pid, std::vector<std::string> args) {
        dto::EventDto e = transport_test::processEvent(pid);
        std::get<ProcessCreation>(e.payload).args = std::move(args);
        return e;
    };
    // Sixty-four arguments of 4095 bytes each make 262080 bytes, which cannot fit one datagram, so
    // event 2 takes the cut path below.
    std::vector<std::string> storm(64, std::string(4095, 'a'));
    storm[5] = std::string(4095, '\x01');             // escaped to six bytes each
    storm[9] = "bad \xC3 byte " + std::string(4000, 'b');  // not UTF-8: replaced
    // Event 3's 70000 quote characters also exceed a datagram, while events 1 and 4 are small and
    // go whole.
    const std::vector<dto::EventDto> batch{transport_test::processEvent(1), withArgs(2, storm),
                                           withArgs(3, {"cat", std::string(70000, '"')}),
                                           transport_test::processEvent(4)};
    testing::internal::CaptureStderr();
    multiplex.exportData(batch);
    const auto fromFirst = transport_test::receiveEvents(*first, batch.size());
    const auto fromSecond = transport_test::receiveEvents(*second, batch.size());
    testing::internal::GetCapturedStderr();

    ASSERT_EQ(fromFirst.size(), batch.size());
    // Both datagram exporters must deliver identical events.
    EXPECT_EQ(fromFirst, fromSecond);
    for (std::size_t i = 0; i < batch.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string whole = dto::EventWriter::compact(batch[i]);
        // An event that fits is expected byte for byte, and a larger one as its form cut to
        // MAX_PAYLOAD.
        if (whole.size() <= UDPSocket::MAX_PAYLOAD) {
            EXPECT_EQ(dto::EventWriter::compact(fromFirst[i]), whole);
        } else {
            EXPECT_EQ(dto::EventWriter::compact(fromFirst[i]),
                      dto::EventWriter::compactWithin(batch[i], UDPSocket::MAX_PAYLOAD).value());
        }
    }
    std::istringstream lines(qnova_test::readFile(dir.file("logs") + "/event_logging.json"));
    std::string line;
    for (const dto::EventDto& event : batch) {
        dto::EventDto stamped = event;
        // The log's lines carry the store's stamp but the datagrams compared above do not, so the
        // stamp must reach only the log's text.
        store.stamp(stamped);
        ASSERT_TRUE(std::getline(lines, line));
        EXPECT_EQ(line, dto::EventWriter::compact(stamped));
    }
    // One line per event and nothing more.
    EXPECT_FALSE(std::getline(lines, line));
}
