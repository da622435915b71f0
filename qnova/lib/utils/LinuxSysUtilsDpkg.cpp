// The dpkg database reader of LinuxSysUtils: every install that the dpkg logs
// record of a package that the status file lists. Kept apart from the kernel
// helpers because only the installed-software collector calls it, on its
// service thread.

#include <ctime>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "qnova/lib/utils/CalendarTime.h"
#include "qnova/lib/utils/LinuxSysUtils.h"
#include "qnova/lib/utils/Utf8.h"

namespace qnova_audit {

namespace {

using qnova_lib::Utf8;

constexpr std::string_view WHITESPACE = " \t\r";
constexpr std::string_view MAINTAINER = "Maintainer:";
constexpr std::string_view INSTALL = "install ";

struct LineTokens {
    std::string first;
    std::string second;
};

// The first two white-space-separated tokens (leading blanks skipped).
LineTokens tokens(const std::string& line) {
    std::istringstream in(line);
    LineTokens result;
    in >> result.first >> result.second;
    return result;
}

std::string_view trim(std::string_view text) {
    const auto begin = text.find_first_not_of(WHITESPACE);
    if (begin == std::string_view::npos) {
        return {};
    }
    return text.substr(begin, text.find_last_not_of(WHITESPACE) - begin + 1);
}

using StatusTable = std::unordered_map<std::string, InstalledSoftware>;

// A package is kept only when both its "Maintainer:" and "Version:" lines come
// before its paragraph ends, so a short paragraph never borrows the next one's
// fields. A later paragraph of the same name (another architecture) wins.
StatusTable readStatusFile(const std::string& statusPath) {
    std::ifstream status(statusPath);
    if (!status) {
        throw std::runtime_error("Failed to open packages file.");
    }
    StatusTable table;
    std::string line;
    while (std::getline(status, line)) {
        const LineTokens head = tokens(line);
        if (head.first != "Package:") {
            continue;
        }
        InstalledSoftware record;
        record.name = Utf8::repair(head.second);
        int fieldsRead = 0;
        while (fieldsRead < 2 && std::getline(status, line) && !line.empty()) {
            const LineTokens field = tokens(line);
            if (field.first == MAINTAINER) {
                // The whole rest after the field name, so a value without the
                // usual blank (or no value) cannot cut into the name.
                const std::string_view rest = std::string_view(line).substr(line.find(MAINTAINER) + MAINTAINER.size());
                record.publisher = Utf8::repair(trim(rest));
                ++fieldsRead;
            } else if (field.first == "Version:") {
                record.version = Utf8::repair(field.second);
                ++fieldsRead;
            }
        }
        if (fieldsRead == 2) {
            record.platform = "Linux";
            std::string name = record.name;
            table.insert_or_assign(std::move(name), std::move(record));
        }
    }
    return table;
}

// dpkg writes its log in local time; the event text is UTC with a literal Z.
// A line whose leading date and time do not parse gets no date rather than a
// made-up one.
std::string installedDate(const std::string& line) {
    std::istringstream in(line);
    std::tm parts{};
    in >> std::get_time(&parts, "%Y-%m-%d %H:%M:%S");
    if (in.fail()) {
        return {};
    }
    parts.tm_isdst = -1;  // let the zone rules say whether summer time applied
    parts.tm_wday = -1;   // mktime sets it on success; -1 alone is a valid instant
    const std::time_t utc = std::mktime(&parts);
    if (parts.tm_wday == -1) {
        return {};
    }
    return qnova_lib::CalendarTime::formatUtc(utc, "%FT%T.0000Z");
}

// The package of an install action line ("<date> <time> install <name>:<arch> ..."),
// empty for any other line. Status lines say "installed" and never match.
std::string installedPackage(const std::string& line) {
    const auto action = line.find(INSTALL);
    if (action == std::string::npos) {
        return {};
    }
    const auto begin = line.find_first_not_of(' ', action + INSTALL.size());
    if (begin == std::string::npos) {
        return {};
    }
    const auto colon = line.find(':', begin);
    if (colon == std::string::npos) {
        return {};
    }
    return Utf8::repair(std::string_view(line).substr(begin, colon - begin));
}

}  // namespace

std::vector<InstalledSoftware> LinuxSysUtils::getLinuxInstalledSoftware(
    const std::string& statusPath, const std::vector<std::string>& logPaths) {
    const StatusTable table = readStatusFile(statusPath);

    std::vector<InstalledSoftware> installs;
    for (const std::string& logPath : logPaths) {
        // A rotated-away or never-written log is no error.
        std::ifstream log(logPath);
        std::string line;
        while (log && std::getline(log, line)) {
            const std::string name = installedPackage(line);
            if (name.empty()) {
                continue;
            }
            const auto found = table.find(name);
            if (found == table.end()) {
                continue;
            }
            InstalledSoftware install = found->second;
            install.installedDate = installedDate(line);
            installs.push_back(std::move(install));
        }
    }
    return installs;
}

}  // namespace qnova_audit
