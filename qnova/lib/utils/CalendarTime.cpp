/*
 * Formats an instant as strftime text in UTC or local time: each call converts into its own
 * std::tm with the reentrant function, then uses one shared formatter.
 */
#include "qnova/lib/utils/CalendarTime.h"

namespace qnova_lib {

namespace {

std::string format(const std::tm& parts, const char* format) {
    char buffer[256];
    // strftime returns 0 when the text and its terminator need more than 256 bytes, so such a
    // result comes back empty.
    const std::size_t length = std::strftime(buffer, sizeof buffer, format, &parts);
    return std::string(buffer, length);
}

}  // namespace

std::string CalendarTime::formatUtc(std::time_t seconds, const char* fmt) {
    std::tm parts{};
    if (gmtime_r(&seconds, &parts) == nullptr) {
        return {};
    }
    return format(parts, fmt);
}

std::string CalendarTime::formatLocal(std::time_t seconds, const char* fmt) {
    std::tm parts{};
    if (localtime_r(&seconds, &parts) == nullptr) {
        return {};
    }
    return format(parts, fmt);
}

}  // namespace qnova_lib
