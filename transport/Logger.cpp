#include "transport/Logger.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <stdexcept>

#include "qnova/lib/utils/CalendarTime.h"
#include "qnova/lib/utils/Diagnostics.h"
#include "transport/OutputFile.h"
#include "transport/WriteAll.h"

Logger::Logger(double maxSizeKB, int maxLogFiles, std::string directory, std::string extension)
    : m_maxSizeKB(maxSizeKB),
      m_maxLogFiles(maxLogFiles),
      m_directory(std::move(directory)),
      m_extension(std::move(extension)) {
    if (m_maxLogFiles < 1) {
        throw std::invalid_argument("Logger needs at least one log file slot, got " +
                                    std::to_string(m_maxLogFiles));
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
    m_rotatedFiles.assign(static_cast<std::size_t>(m_maxLogFiles), std::string());
    setTimestampString();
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
    std::size_t inRun = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (inRun == 0 && !m_file) {
            if (const std::string why = tryOpenCurrentFile(); !why.empty()) {
                report(why + "; " + transport_io::countLoss(m_linesLost, lines.size() - i, "lines"));
                return;
            }
        }
        m_sizeKB += static_cast<long double>(lines[i].size()) / 1024.0L;
        run.push_back(iovec{lines[i].data(), lines[i].size()});
        run.push_back(iovec{const_cast<char*>(&NEWLINE), 1});
        ++inRun;
        if (m_sizeKB > static_cast<long double>(m_maxSizeKB)) {
            append(run, inRun);
            run.clear();
            inRun = 0;
            rotateLogs();
            openNewEmptyFile();
        }
    }
    if (inRun > 0) {
        append(run, inRun);
    }
}

void Logger::append(std::vector<iovec>& pieces, std::size_t lines) {
    if (const int error = transport_io::writeAll(m_file.get(), pieces.data(), pieces.size()); error != 0) {
        report("cannot write " + currentPath() + ": " + transport_io::errorText(error) + "; " +
               transport_io::countLoss(m_linesLost, lines, "lines"));
    }
}

void Logger::rotateLogs() {
    std::string& slot = m_rotatedFiles[static_cast<std::size_t>(m_index)];
    if (!slot.empty() && m_folder) {
        if (const int error = m_folder->remove(slot); error != 0) {  // already gone is no error
            report("cannot remove " + m_folder->file(slot) + ": " + transport_io::errorText(error));
        }
    }
    const std::string rotated = renameLogFile();
    m_sizeKB = 0;
    if (rotated.empty()) {
        // The slot keeps its old file and the current file goes on growing
        // under a fresh count: nothing is lost, nothing is removed twice.
        return;
    }
    slot = rotated;
    m_index = (m_index == m_maxLogFiles - 1) ? 0 : m_index + 1;
}

std::string Logger::renameLogFile() {
    m_file.reset();
    const std::string rotated = "event_" + m_timestamp + "_" + std::to_string(m_index) + "." + m_extension;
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
