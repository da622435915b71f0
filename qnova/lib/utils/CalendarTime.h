#pragma once
// Calendar text of an instant, safe on any thread: gmtime_r/localtime_r keep
// their result in the caller's buffer, unlike gmtime/localtime.

#include <ctime>
#include <string>

namespace qnova_lib {

class CalendarTime {
public:
    // strftime of `seconds` in UTC; "" when the instant has no calendar form.
    static std::string formatUtc(std::time_t seconds, const char* format);
    // strftime of `seconds` in the host's local time zone.
    static std::string formatLocal(std::time_t seconds, const char* format);
};

}  // namespace qnova_lib
