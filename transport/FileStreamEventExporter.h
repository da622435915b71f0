#pragma once
// Exporter of type "file_stream": appends every event as one line of compact
// JSON to a file it keeps open for its whole life. Owned and called by the one
// thread of its service.

#include <cstdint>
#include <string>
#include <vector>

#include "qnova/lib/utils/UniqueFd.h"
#include "transport/IEventExporter.h"

class FileStreamEventExporter : public IEventExporter {
public:
    // Opens `path` (a file, despite the configuration key "folderPath") for
    // appending, creating it with mode 0640. A symbolic link at `path` is
    // refused with std::runtime_error. A file that cannot be opened otherwise
    // is reported, not thrown: the service runs on, and every later batch
    // tries again or is reported as lost.
    explicit FileStreamEventExporter(std::string path);

    // Before each batch, a file that was moved or removed since it was
    // opened is opened anew under `path` (reported once).
    void exportData(std::vector<dto::EventDto> batch) override;
    void exportCompact(CompactBatch& batch) override;

private:
    std::string m_path;
    qnova_lib::UniqueFd m_file;
    std::uint64_t m_lost = 0;  // events not written, in all
};
