#include "transport/FileStreamEventExporter.h"

#include <cerrno>
#include <stdexcept>

#include "qnova/lib/utils/Diagnostics.h"
#include "transport/OutputFile.h"
#include "transport/WriteAll.h"

FileStreamEventExporter::FileStreamEventExporter(std::string path)
    : m_path(std::move(path)),
      m_file(transport_io::openForAppend(m_path)) {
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
    // Once per batch, not per line: two metadata calls against the lines'
    // writes. A file moved or removed (log rotation, an operator) would
    // otherwise swallow every later event without a word.
    const bool wasOpen = static_cast<bool>(m_file);
    if (!wasOpen || !transport_io::isStillNamed(m_path, m_file.get())) {
        m_file = transport_io::openForAppend(m_path);
        if (!m_file) {
            qnova_lib::reporter().report(key, "FileStreamEventExporter: cannot open " + m_path + ": " +
                                                  transport_io::errorText(errno) + "; " +
                                                  transport_io::countLoss(m_lost, documents.size(), "events"));
            return;
        }
        if (wasOpen) {
            qnova_lib::reporter().report(key + " reopened", "FileStreamEventExporter: " + m_path +
                                                                " was moved or removed; writing to a new file");
        }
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
                                              transport_io::countLoss(m_lost, lost, "events"));
    }
}
