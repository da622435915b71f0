#include "transport/FileStreamEventExporter.h"

#include <fcntl.h>

#include <cerrno>

#include "dto/EventWriter.h"
#include "qnova/lib/utils/Diagnostics.h"
#include "transport/WriteAll.h"

FileStreamEventExporter::FileStreamEventExporter(std::string path)
    : m_path(std::move(path)),
      m_file(::open(m_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666)) {
    if (!m_file) {
        qnova_lib::reporter().report("file stream exporter " + m_path + " open",
                                     "FileStreamEventExporter: cannot open " + m_path + ": " +
                                         transport_io::errorText(errno));
    }
}

void FileStreamEventExporter::exportData(std::vector<dto::EventDto> batch) {
    if (batch.empty()) {
        return;
    }
    std::vector<std::string> lines;
    lines.reserve(batch.size());
    for (const dto::EventDto& event : batch) {
        lines.push_back(dto::EventWriter::compact(event) + "\n");
    }
    const std::string key = "file stream exporter " + m_path;
    if (!m_file) {
        qnova_lib::reporter().report(key, "FileStreamEventExporter: " + m_path + " is not open; " +
                                              std::to_string(lines.size()) + " events lost");
        return;
    }
    // One write per line: with O_APPEND each line lands whole at the end.
    std::size_t lost = 0;
    int lastError = 0;
    for (const std::string& line : lines) {
        if (const int error = transport_io::writeAll(m_file.get(), line); error != 0) {
            ++lost;
            lastError = error;
        }
    }
    if (lost > 0) {
        qnova_lib::reporter().report(key, "FileStreamEventExporter: cannot write " + m_path + ": " +
                                              transport_io::errorText(lastError) + "; " +
                                              std::to_string(lost) + " events lost");
    }
}
