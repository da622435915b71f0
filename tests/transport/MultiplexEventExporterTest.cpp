#include "transport/MultiplexEventExporter.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "tests/transport/TransportTestEvents.h"

namespace {

// Keeps what it is given, changes its own copy, and can be told to fail.
class RecordingExporter : public IEventExporter {
public:
    explicit RecordingExporter(bool fails = false) : m_fails(fails) {}
    void exportData(std::vector<dto::EventDto> batch) override {
        received.push_back(batch);
        for (auto& e : batch) {
            e.message = "changed by a member";
        }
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
    multiplex.exportData({});
    const std::string err = testing::internal::GetCapturedStderr();

    const std::vector<std::vector<dto::EventDto>> expected{transport_test::processEvents(2), {}};
    EXPECT_EQ(first->received, expected);
    EXPECT_EQ(failing->received, expected);
    EXPECT_EQ(last->received, expected);
    EXPECT_NE(err.find("member 1 failed, batch lost for it: member down"), std::string::npos) << err;

    MultiplexEventExporter none({});
    EXPECT_NO_THROW(none.exportData(transport_test::processEvents(1)));
}
