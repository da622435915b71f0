#include "transport/Logger.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <tuple>

#include "qnova/lib/utils/CalendarTime.h"
#include "qnova/lib/utils/Diagnostics.h"
#include "transport/OutputFile.h"
#include "transport/WriteAll.h"

namespace {

// The slot of `name` when it is named as a rotated file of the extension
// `extension`: "event_YYYY-MM-DD_HH-MM-SS_<slot>.<extension>".
std::optional<int> rotatedSlot(const std::string& name, const std::string& extension) {
    static const std::string PREFIX = "event_";
    static const std::string TIME = "0000-00-00_00-00-00";  // a digit where a 0 is
    const std::string suffix = "." + extension;
    const std::size_t slotAt = PREFIX.size() + TIME.size() + 1;
    if (name.size() <= slotAt + suffix.size() || !name.starts_with(PREFIX) || !name.ends_with(suffix) ||
        name[slotAt - 1] != '_') {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < TIME.size(); ++i) {
        const char c = name[PREFIX.size() + i];
        if (TIME[i] == '0' ? !std::isdigit(static_cast<unsigned char>(c)) : c != TIME[i]) {
            return std::nullopt;
        }
    }
    const std::string slot = name.substr(slotAt, name.size() - slotAt - suffix.size());
    if (slot.size() > 9 || !std::all_of(slot.begin(), slot.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    return std::stoi(slot);
}

}  // namespace

Logger::Logger(double maxSizeKB, int maxLogFiles, std::string directory, std::string extension)
    : m_maxSizeKB(maxSizeKB),
      m_maxLogFiles(maxLogFiles),
      m_directory(std::move(directory)),
      m_extension(std::move(extension)) {
    if (m_maxLogFiles < 1) {
        throw std::invalid_argument("Logger needs at least one log file slot, got " +
                                    std::to_string(m_maxLogFiles));
    }
    // A limit of 0 or less rotates on every line, and the slots then hold
    // only the last few lines: everything before them is removed.
    if (!(m_maxSizeKB > 0) || !std::isfinite(m_maxSizeKB)) {
        char given[32];
        std::snprintf(given, sizeof given, "%g", m_maxSizeKB);
        throw std::invalid_argument(std::string("Logger needs a positive size limit in kilobytes, got ") + given);
    }
    m_folder = std::make_unique<transport_io::OutputFolder>(m_directory);
    if (!openCurrentFile()) {
        throw std::runtime_error("Could not open event log: " + currentPath() + ": " +
                                 transport_io::errorText(errno));
    }
    struct stat st {};
    if (::fstat(m_file.get(), &st) == 0) {
        m_sizeKB = static_cast<long double>(st.st_size) / 1024.0L;
    }
    adoptRotatedFiles();
    setTimestampString();
}

void Logger::adoptRotatedFiles() {
    // Only what this log would have made itself is counted, and so ever
    // removed: a file of another name, another user's file or one with a
    // second name is left alone. A restart otherwise forgets what earlier
    // runs rotated, and the folder grows by `maxLogFiles` files per restart.
    struct Found {
        timespec modified;
        std::string name;
        int slot;
    };
    std::vector<Found> found;
    for (const auto& [name, info] : m_folder->entries()) {
        const std::optional<int> slot = rotatedSlot(name, m_extension);
        if (slot && transport_io::outputFileRefusal(m_folder->file(name), info).empty()) {
            found.push_back({info.st_mtim, name, *slot});
        }
    }
    // Oldest first by the time of the last write, which for a rotated file
    // is its rotation: the name's time is local and the file's opening.
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
        return std::tie(a.modified.tv_sec, a.modified.tv_nsec, a.name) <
               std::tie(b.modified.tv_sec, b.modified.tv_nsec, b.name);
    });
    m_rotatedFiles.clear();
    for (const Found& file : found) {
        m_rotatedFiles.push_back(file.name);
    }
    m_index = found.empty() ? 0 : (found.back().slot + 1) % m_maxLogFiles;
    removeOldest(static_cast<std::size_t>(m_maxLogFiles));
}

void Logger::removeOldest(std::size_t kept) {
    while (m_rotatedFiles.size() > kept) {
        const std::string oldest = m_rotatedFiles.front();
        m_rotatedFiles.pop_front();
        if (const int error = m_folder->remove(oldest); error != 0) {  // already gone is no error
            report("cannot remove " + m_folder->file(oldest) + ": " + transport_io::errorText(error));
        }
    }
}

std::string Logger::currentName() const {
    return "event_logging." + m_extension;
}

std::string Logger::currentPath() const {
    return m_directory + "/" + currentName();
}

void Logger::report(const std::string& message) const {
    qnova_lib::reporter().report("event log " + currentPath(), "Logger: " + message);
}

void Logger::reportLoss(const std::string& message) const {
    qnova_lib::reporter().report("event log " + currentPath() + " losses", "Logger: " + message);
}

bool Logger::openCurrentFile() {
    const std::string name = currentName();
    // Appending keeps what an earlier run wrote.
    if (m_folder) {
        m_file = m_folder->openForAppend(name, currentPath());
        if (m_file || errno != ENOENT) {
            return static_cast<bool>(m_file);
        }
    }
    // The folder itself is gone (an operator, a clean-up job): it is made
    // again as at the start, and checked the same way; else every later
    // batch would be lost until a restart.
    if (!reopenFolder()) {
        return false;
    }
    m_file = m_folder->openForAppend(name, currentPath());
    return static_cast<bool>(m_file);
}

std::string Logger::tryOpenCurrentFile() {
    try {
        if (openCurrentFile()) {
            return {};
        }
        return "cannot open " + currentPath() + ": " + transport_io::errorText(errno);
    } catch (const std::runtime_error& e) {
        return e.what();  // refused: what is under the name is not written to, and it stays
    }
}

bool Logger::reopenFolder() {
    m_folder.reset();
    const std::string key = "event log " + currentPath() + " folder";
    try {
        m_folder = std::make_unique<transport_io::OutputFolder>(m_directory);
    } catch (const std::filesystem::filesystem_error& e) {
        errno = e.code().value();
        return false;
    } catch (const std::runtime_error& e) {
        qnova_lib::reporter().report(key + " refused", std::string("Logger: ") + e.what());
        errno = EPERM;
        return false;
    }
    qnova_lib::reporter().report(key, "Logger: the folder " + m_directory + " was removed; made it again");
    try {
        adoptRotatedFiles();  // the files of the folder now under the name
    } catch (const std::filesystem::filesystem_error& e) {
        m_rotatedFiles.clear();
        report(std::string("cannot list the rotated files: ") + e.what());
    }
    return true;
}

void Logger::setTimestampString() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    m_timestamp = qnova_lib::CalendarTime::formatLocal(now, "%Y-%m-%d_%H-%M-%S");
}

void Logger::writeLine(std::string line) {
    std::vector<std::string> lines;
    lines.push_back(std::move(line));
    writeLines(std::move(lines));
}

void Logger::writeLines(std::vector<std::string> lines) {
    // Once per batch, not per line: two metadata calls against the lines'
    // writes. A current file moved or removed by someone else (log rotation,
    // an operator) would otherwise swallow every later event without a word.
    // The folder too: a folder moved or replaced (by a link included) is
    // not written into any more, and its path is opened and checked anew.
    if (!lines.empty() && m_folder && !m_folder->isStillNamed()) {
        m_file.reset();
        m_folder.reset();
        m_sizeKB = 0;
    }
    if (!lines.empty() && m_file && !m_folder->isStillNamed(currentName(), m_file.get())) {
        m_file.reset();
        m_sizeKB = 0;
        report(currentPath() + " was moved or removed; writing to a new file");
    }
    // Written from the lines themselves, a newline after each, many pieces
    // per call: joined into one buffer first, every logged byte would be
    // copied once more.
    static const char NEWLINE = '\n';
    std::vector<iovec> run;
    run.reserve(2 * lines.size());
    std::size_t runStart = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i == runStart && !m_file) {
            if (const std::string why = tryOpenCurrentFile(); !why.empty()) {
                reportLoss(why + "; " + transport_io::countLoss(m_linesLost, lines.size() - i, "lines"));
                return;
            }
        }
        m_sizeKB += static_cast<long double>(lines[i].size()) / 1024.0L;
        run.push_back(iovec{lines[i].data(), lines[i].size()});
        run.push_back(iovec{const_cast<char*>(&NEWLINE), 1});
        if (m_sizeKB > static_cast<long double>(m_maxSizeKB)) {
            append(run, lines, runStart, i + 1);
            run.clear();
            runStart = i + 1;
            // Lines that did not reach the file do not count: a full disk
            // would otherwise rotate once per limit's worth of lost lines,
            // each rotation removing the oldest good file.
            if (m_sizeKB > static_cast<long double>(m_maxSizeKB)) {
                rotateLogs();
                openNewEmptyFile();
            }
        }
    }
    if (runStart < lines.size()) {
        append(run, lines, runStart, lines.size());
    }
}

void Logger::append(std::vector<iovec>& pieces, const std::vector<std::string>& lines, std::size_t first,
                    std::size_t end) {
    std::size_t written = 0;
    const int error = transport_io::writeAll(m_file.get(), pieces.data(), pieces.size(), &written);
    if (error == 0) {
        return;
    }
    // The lines that reached the file whole stay; the part of the next one
    // is cut back, or the first line written after it would be glued to it.
    std::size_t whole = first;
    while (whole < end && written >= lines[whole].size() + 1) {
        written -= lines[whole].size() + 1;
        ++whole;
    }
    std::string notCut;
    if (const int cutError = transport_io::cutBack(m_file.get(), written); cutError != 0) {
        notCut = "; cannot cut back the part written: " + transport_io::errorText(cutError);
    }
    for (std::size_t i = whole; i < end; ++i) {
        m_sizeKB -= static_cast<long double>(lines[i].size()) / 1024.0L;
    }
    reportLoss("cannot write " + currentPath() + ": " + transport_io::errorText(error) + notCut + "; " +
               transport_io::countLoss(m_linesLost, end - whole, "lines"));
}

void Logger::rotateLogs() {
    // A rotation into the same slot within the same second gets the name of
    // the file that slot holds, which this rotation removes anyway. It goes
    // first: ext4 writes out a file renamed over another before the rename
    // returns (its safeguard for replace-by-rename), a flush of the whole
    // rotated file for the writer.
    if (m_folder && m_rotatedFiles.size() >= static_cast<std::size_t>(m_maxLogFiles) &&
        m_rotatedFiles.front() == rotatedName()) {
        removeOldest(m_rotatedFiles.size() - 1);
    }
    // Otherwise renamed first: a rename that fails leaves every rotated
    // file in place, where removing first would lose one for nothing.
    const std::string rotated = renameLogFile();
    m_sizeKB = 0;
    if (rotated.empty()) {
        // The current file goes on growing under a fresh count: nothing is
        // lost, nothing is removed.
        return;
    }
    // A file of the same name, rotated within the same second into the
    // same slot, was replaced by the rename.
    m_rotatedFiles.erase(std::remove(m_rotatedFiles.begin(), m_rotatedFiles.end(), rotated), m_rotatedFiles.end());
    m_rotatedFiles.push_back(rotated);
    m_index = (m_index + 1) % m_maxLogFiles;
    if (m_folder) {
        removeOldest(static_cast<std::size_t>(m_maxLogFiles));
    }
}

std::string Logger::rotatedName() const {
    return "event_" + m_timestamp + "_" + std::to_string(m_index) + "." + m_extension;
}

std::string Logger::renameLogFile() {
    m_file.reset();
    const std::string rotated = rotatedName();
    const int error = m_folder ? m_folder->rename(currentName(), rotated) : ENOENT;
    if (error != 0) {
        report("cannot rotate " + currentPath() + " to " + m_directory + "/" + rotated + ": " +
               transport_io::errorText(error));
        return {};
    }
    return rotated;
}

void Logger::openNewEmptyFile() {
    setTimestampString();
    if (const std::string why = tryOpenCurrentFile(); !why.empty()) {
        report(why);
    }
}
