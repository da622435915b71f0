/*
 * Checks that the factory turns an installed-software record into a one-count software-installed
 * event whose payload copies the package fields and whose timestamp is the current UTC time. An
 * empty install time must also come out as an empty text in the written JSON.
 */
#include "qnova/software/SoftwareEventFactory.h"

#include <chrono>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dto/EventWriter.h"
#include "qnova/lib/utils/CalendarTime.h"

namespace {

// Current time in the event's fixed-width format, e.g. 2024-03-05T14:22:31.0000Z: 25 characters,
// with the fraction always written as .0000.
std::string utcNow() {
    return qnova_lib::CalendarTime::formatUtc(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()),
                                              "%FT%T.0000Z");
}

}  // namespace

TEST(SoftwareEventFactoryTest, PackageBecomesASoftwareInstalledEventStampedNowInUtc) {
    struct Case {
        InstalledSoftware software;
        SoftwareInstalledDto::SoftwareInstalled payload;
    };
    const Case cases[] = {
        {{"nano", "7.2-1", "Debian Nano Team <nano@example.org>", "2024-03-05T14:22:31.0000Z", "Linux"},
         {"nano", "7.2-1", "Debian Nano Team <nano@example.org>", "2024-03-05T14:22:31.0000Z"}},
        {{"undated", "1.0", "", "", "Linux"}, {"undated", "1.0", "", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.software.name);
        // Sampling before and after the call brackets the event's timestamp; at whole-second
        // resolution both bounds may equal it.
        const std::string before = utcNow();
        const dto::EventDto event = SoftwareEventFactory::CreateEventFromInstalledSoftware(c.software);
        const std::string after = utcNow();
        EXPECT_EQ(event.message, dto::SOFTWAREINSTALLEDLABEL);
        EXPECT_EQ(event.count, 1U);
        EXPECT_EQ(event.osType, "Linux");
        EXPECT_EQ(event.analysis, "");
        EXPECT_EQ(std::get<SoftwareInstalledDto::SoftwareInstalled>(event.payload), c.payload);
        EXPECT_EQ(event.timestamp.size(), 25U);
        EXPECT_GE(event.timestamp, before);  // same fixed-width format: text order is time order
        EXPECT_LE(event.timestamp, after);

        // An unknown install time is written as an empty text, never null.
        const auto document = nlohmann::json::parse(dto::EventWriter::compact(event));
        EXPECT_EQ(document.at("package").at("installed"), c.payload.installed);
    }
}
