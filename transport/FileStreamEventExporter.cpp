#include "transport/FileStreamEventExporter.h"

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <tuple>

#include "qnova/lib/utils/Diagnostics.h"
#include "transport/OutputFile.h"
#include "transport/WriteAll.h"

FileStreamEventExporter::FileStreamEventExporter(std::string path) : m_path(std::move(path)) {
    std::tie(m_folderPath, m_name) = transport_io::OutputFolder::splitFilePath(m_path);
    if (const std::string why = open(); !why.empty()) {
        qnova_lib::reporter().report("file stream exporter " + m_path + " open", "FileStreamEventExporter: " + why);
    }
}

std::string FileStreamEventExporter::open() {
    m_file.reset();
    if (!m_folder) {
        try {
            m_folder = std::make_unique<transport_io::OutputFolder>(m_folderPath,
                                                                    transport_io::OutputFolder::Missing::Fail);
        } catch (const std::filesystem::filesystem_error& e) {
            return "cannot open " + m_path + ": " + transport_io::errorText(e.code().value());
        }
    }
    m_file = m_folder->openForAppend(m_name, m_path);
    return m_file ? std::string() : "cannot open " + m_path + ": " + transport_io::errorText(errno);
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
    // Once per batch, not per line: a few metadata calls against the lines'
    // writes. A file moved or removed (log rotation, an operator) would
    // otherwise swallow every later event without a word; a folder moved or
    // replaced (by a link included) is opened and checked anew.
    const bool wasOpen = static_cast<bool>(m_file);
    if (m_folder && !m_folder->isStillNamed()) {
        m_folder.reset();
    }
    if (!m_folder || !wasOpen || !m_folder->isStillNamed(m_name, m_file.get())) {
        std::string why;
        try {
            why = open();
        } catch (const std::runtime_error& e) {
            why = e.what();  // refused: what is there is not written to, and it stays
        }
        if (!why.empty()) {
            qnova_lib::reporter().report(key, "FileStreamEventExporter: " + why + "; " +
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
    std::string notCut;
    std::string line;
    for (const std::string& document : documents) {
        line.assign(document).push_back('\n');
        std::size_t written = 0;
        if (const int error = transport_io::writeAll(m_file.get(), line, &written); error != 0) {
            ++lost;
            lastError = error;
            // A full disk takes part of a line: cut back, it leaves the file
            // ending on a whole line, and the next event starts a line of its own.
            if (const int cutError = transport_io::cutBack(m_file.get(), written); cutError != 0) {
                notCut = "; cannot cut back the part written: " + transport_io::errorText(cutError);
            }
        }
    }
    if (lost > 0) {
        qnova_lib::reporter().report(key, "FileStreamEventExporter: cannot write " + m_path + ": " +
                                              transport_io::errorText(lastError) + notCut + "; " +
                                              transport_io::countLoss(m_lost, lost, "events"));
    }
}
