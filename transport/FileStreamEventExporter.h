#pragma once
// Exporter of type "file_stream": appends every event as one line of compact
// JSON to a file it keeps open for its whole life. Owned and called by the one
// thread of its service.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qnova/lib/utils/UniqueFd.h"
#include "transport/IEventExporter.h"
#include "transport/OutputFolder.h"

class FileStreamEventExporter : public IEventExporter {
public:
    // Opens `path` (a file, despite the configuration key "folderPath") for
    // appending, creating it with mode 0640. Its folder is checked as the
    // event log's is, but never made. Throws std::runtime_error when the
    // folder is refused, when `path` names a folder, and when anything but a
    // regular file of root's with one link is under `path` (a symbolic link,
    // a FIFO or another user's file included). A file that cannot be opened
    // otherwise (a missing folder) is reported, not thrown: the service runs
    // on, and every later batch tries again or is reported as lost.
    explicit FileStreamEventExporter(std::string path);

    // Before each batch, a file that was moved or removed since it was
    // opened is opened anew under `path` (reported once), and a folder that
    // was is opened and checked anew; what is refused then is reported and
    // the batch is lost. A write cut short (a full disk) is cut back to the
    // last whole line, and only the events not in the file are counted lost.
    void exportData(std::vector<dto::EventDto> batch) override;
    void exportCompact(CompactBatch& batch) override;

private:
    // Opens the folder when it is not held, then the file. Throws
    // std::runtime_error when either is refused; otherwise "" or why the
    // file cannot be opened.
    std::string open();

    std::string m_path;
    std::string m_folderPath;
    std::string m_name;                                    // the file's name in its folder
    std::unique_ptr<transport_io::OutputFolder> m_folder;  // before the file opened in it
    qnova_lib::UniqueFd m_file;
    std::uint64_t m_lost = 0;  // events not written, in all
};
