#pragma once
// Rotating event log of one "logging" exporter: appends lines to the current
// file "<dir>/event_logging.<ext>" and, once more than the size limit has
// been written to it, renames it into the next of `maxLogFiles` slots
// ("<dir>/event_<opening time>_<slot>.<ext>"), then removes the oldest
// rotated files beyond `maxLogFiles`, those of earlier runs included. Owned
// (shared) by its exporter and used only by the thread of that exporter's
// service; one Logger per directory and extension.

#include <sys/uio.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "qnova/lib/utils/UniqueFd.h"
#include "transport/OutputFolder.h"

class Logger {
public:
    // Refuses maxLogFiles < 1 and a limit that is not a positive finite
    // number (std::invalid_argument) before touching any file; opens the
    // directory, checked and made as an OutputFolder (mode 0750 whatever the
    // umask), and opens the current file for appending,
    // so a restart continues the file of the earlier run (its size counts
    // toward the next rotation). Throws the file-system error of a directory
    // that cannot be made, and std::runtime_error for a directory another
    // user could steer, for a current file that cannot be opened, and for
    // anything but a regular file of root's with one link under its name
    // (a symbolic link, a FIFO or another user's file included).
    // The files that earlier runs rotated into the folder (named as this
    // log names them, regular, root's, with one link) count toward
    // `maxLogFiles`, oldest first: beyond it the oldest are removed now, and
    // slots go on after the newest one's.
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
    // A write cut short (a full disk, a file-size limit) keeps the lines
    // that reached the file whole and cuts back the part of the next one;
    // only the lines not in the file are counted lost, and only the lines
    // in it count toward the limit.
    void writeLine(std::string line);
    // The same for each line in order, with one write per run of lines up to
    // a rotation instead of one per line: the file gets the same bytes.
    void writeLines(std::vector<std::string> lines);

private:
    // Writes `pieces` (advanced past what was written), which hold
    // lines[first, end) each with its newline, to the open current file. A
    // failed write is reported, what it wrote of a line cut back, and the
    // lines not written are taken off the size count.
    void append(std::vector<iovec>& pieces, const std::vector<std::string>& lines, std::size_t first,
                std::size_t end);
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
    // Takes the rotated files found in the folder as the list, oldest first,
    // and removes the oldest beyond the slot count.
    void adoptRotatedFiles();
    // Removes the oldest rotated files while there are more than `kept`.
    void removeOldest(std::size_t kept);
    // The name the current file gets at the next rotation.
    std::string rotatedName() const;
    // The current file's name in the folder, and its path.
    std::string currentName() const;
    std::string currentPath() const;
    void report(const std::string& message) const;
    // Messages that carry the loss total have a key of their own, so the
    // last line of each window says the total.
    void reportLoss(const std::string& message) const;

    double m_maxSizeKB;
    int m_maxLogFiles;
    std::unique_ptr<transport_io::OutputFolder> m_folder;  // before the file opened in it
    qnova_lib::UniqueFd m_file;
    std::deque<std::string> m_rotatedFiles;  // names of the rotated files in the folder, oldest first
    int m_index = 0;                         // the slot of the next rotation
    long double m_sizeKB = 0;
    std::string m_timestamp;  // local time the current file was opened
    std::string m_directory;
    std::string m_extension;
    std::uint64_t m_linesLost = 0;  // lines not written, in all
};
