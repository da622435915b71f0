#pragma once
// Exporter of type "file_overwrite": replaces its file on every pass with the
// batch as one JSON array indented by 4 spaces. The new content goes to a
// temporary file beside the target and is renamed over it, so a reader (the
// file listener of another service) sees the old array or the new one, never
// half of one. Owned and called by the one thread of its service.

#include <cstdint>
#include <string>
#include <vector>

#include "transport/IEventExporter.h"

class FileEventExporter : public IEventExporter {
public:
    // Throws std::runtime_error when `filename` is a symbolic link. The file
    // is created with mode 0640.
    explicit FileEventExporter(std::string filename);

    // Serialises first: an event that cannot be written leaves the previous
    // file untouched. A file that cannot be replaced is reported (rate-limited)
    // and the batch is lost.
    void exportData(std::vector<dto::EventDto> batch) override;

private:
    std::string m_filename;
    std::uint64_t m_lost = 0;  // events not written, in all
};
