#include "transport/FileStreamEventExporter.h"

#include <fcntl.h>

#include <cerrno>
#include <stdexcept>

#include "qnova/lib/utils/Diagnostics.h"
#include "transport/OutputFile.h"
#include "transport/WriteAll.h"

FileStreamEventExporter::FileStreamEventExporter(std::string path)
    : m_path(std::move(path)),
      // O_NOFOLLOW: a link planted under the name is refused, not written through.
      m_file(::open(m_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                    transport_io::OUTPUT_FILE_MODE)) {
    if (!m_file && errno == ELOOP) {
        throw std::runtime_error(transport_io::symbolicLinkRefusal(m_path));
    }
    if (!m_file) {
        qnova_lib::reporter().report("file stream exporter " + m_path + " open",
                                     "FileStreamEventExporter: cannot open " + m_path + ": " +
                                         transport_io::errorText(errno));
    }
}

void FileStreamEventExporter::exportData(std::vector<dto::EventDto> batch) {
    CompactBatch compact(batch);
    exportCompact(compact);
}

void FileStreamEventExporter::exportCompact(CompactBatch& batch) {
    if (batch.events().empty()) {
        return;
    }
    const std::vector<std::string>& documents = batch.documents();
    const std::string key = "file stream exporter " + m_path;
    if (!m_file) {
        qnova_lib::reporter().report(key, "FileStreamEventExporter: " + m_path + " is not open; " +
                                              std::to_string(documents.size()) + " events lost");
        return;
    }
    // One write per line: with O_APPEND each line lands whole at the end.
    std::size_t lost = 0;
    int lastError = 0;
    std::string line;
    for (const std::string& document : documents) {
        line.assign(document).push_back('\n');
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
