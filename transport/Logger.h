#pragma once
// Rotating event log of one "logging" exporter: appends lines to the current
// file "<dir>/event_logging.<ext>" and, once more than the size limit has
// been written to it, renames it into the next of `maxLogFiles` slots
// ("<dir>/event_<opening time>_<slot>.<ext>"), removing the file that slot
// held one cycle earlier. Owned (shared) by its exporter and used only by the
// thread of that exporter's service; one Logger per directory and extension.

#include <sys/uio.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qnova/lib/utils/UniqueFd.h"
#include "transport/OutputFolder.h"

class Logger {
public:
    // Refuses maxLogFiles < 1 (std::invalid_argument) before touching any
    // file; opens the directory, checked and made as an OutputFolder (mode
    // 0750 whatever the umask), and opens the current file for appending,
    // so a restart continues the file of the earlier run (its size counts
    // toward the next rotation). Throws the file-system error of a directory
    // that cannot be made, and std::runtime_error for a directory another
    // user could steer, for a current file that cannot be opened, and for
    // anything but a regular file of root's with one link under its name
    // (a symbolic link, a FIFO or another user's file included).
    Logger(double maxSizeKB, int maxLogFiles, std::string directory, std::string extension);

    // Writes `line` and a newline, then rotates when the lines written to the
    // current file (newlines not counted) pass the limit. Failures are
    // reported on standard error, rate-limited; logging goes on. A current
    // file moved or removed since it was opened is opened anew first
    // (reported once), its size counted from zero; a folder removed, moved
    // or replaced is opened or made again as at construction, and checked
    // the same way (reported once; a refused one loses the lines, counted).
    // A current file opened anew, after a rotation too, is checked as at
    // construction: a refused one is reported and the lines are lost,
    // counted, until the name holds a file the log may write.
    void writeLine(std::string line);
    // The same for each line in order, with one write per run of lines up to
    // a rotation instead of one per line: the file gets the same bytes.
    void writeLines(std::vector<std::string> lines);

private:
    // Writes `pieces` (advanced past what was written), which hold `lines`
    // lines, to the open current file; a failed write is reported.
    void append(std::vector<iovec>& pieces, std::size_t lines);
    void rotateLogs();
    std::string renameLogFile();
    void openNewEmptyFile();
    void setTimestampString();
    // Throws std::runtime_error when what is under the name is refused.
    bool openCurrentFile();
    // The same, saying why the file is not open: "" when it is.
    std::string tryOpenCurrentFile();
    // Opens the directory anew after it was removed, moved or replaced;
    // false (reported) when it is refused or cannot be made.
    bool reopenFolder();
    // The current file's name in the folder, and its path.
    std::string currentName() const;
    std::string currentPath() const;
    void report(const std::string& message) const;

    double m_maxSizeKB;
    int m_maxLogFiles;
    std::unique_ptr<transport_io::OutputFolder> m_folder;  // before the file opened in it
    qnova_lib::UniqueFd m_file;
    std::vector<std::string> m_rotatedFiles;  // per slot: the name of the file last rotated there
    int m_index = 0;
    long double m_sizeKB = 0;
    std::string m_timestamp;  // local time the current file was opened
    std::string m_directory;
    std::string m_extension;
    std::uint64_t m_linesLost = 0;  // lines not written, in all
};
