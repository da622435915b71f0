#pragma once
// Exporter of type "file_overwrite": replaces its file on every pass with the
// batch as one JSON array indented by 4 spaces. The new content goes to a
// temporary file beside the target and is renamed over it, so a reader (the
// file listener of another service) sees the old array or the new one, never
// half of one. Owned and called by the one thread of its service.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "transport/IEventExporter.h"
#include "transport/OutputFolder.h"

class FileEventExporter : public IEventExporter {
public:
    // Its folder is checked as the event log's is, but never made. Throws
    // std::runtime_error when the folder is refused, when `filename` names a
    // folder, and when anything but a regular file of root's with one link
    // is under `filename` (a symbolic link, a FIFO or another user's file
    // included): the rename would put the events where that was. The file
    // is created with mode 0640.
    explicit FileEventExporter(std::string filename);

    // Serialises first: an event that cannot be written leaves the previous
    // file untouched. A file that cannot be replaced is reported (rate-limited)
    // and the batch is lost; so is a batch whose folder, moved or replaced
    // since, is refused when it is opened anew.
    void exportData(std::vector<dto::EventDto> batch) override;

private:
    // Opens the folder and checks what is under the file's name. Throws
    // std::runtime_error when either is refused, and the file-system error
    // of a folder that cannot be opened.
    void open();
    // Writes `text` to a new file beside the target and renames it over the
    // target; "" or what failed. Throws std::runtime_error for what is
    // refused.
    std::string replace(const std::string& text);

    std::string m_filename;
    std::string m_folderPath;
    std::string m_name;  // the file's name in its folder
    std::unique_ptr<transport_io::OutputFolder> m_folder;
    std::uint64_t m_lost = 0;  // events not written, in all
};
