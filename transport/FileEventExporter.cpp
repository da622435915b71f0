#include "transport/FileEventExporter.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <tuple>

#include "dto/EventWriter.h"
#include "qnova/lib/utils/Diagnostics.h"
#include "qnova/lib/utils/UniqueFd.h"
#include "transport/OutputFile.h"
#include "transport/WriteAll.h"

FileEventExporter::FileEventExporter(std::string filename) : m_filename(std::move(filename)) {
    std::tie(m_folderPath, m_name) = transport_io::OutputFolder::splitFilePath(m_filename);
    try {
        open();
    } catch (const std::filesystem::filesystem_error&) {
        // A missing folder costs the batches, reported, until it is there;
        // whatever else is refused ends the start-up.
    }
}

void FileEventExporter::open() {
    auto folder = std::make_unique<transport_io::OutputFolder>(m_folderPath, transport_io::OutputFolder::Missing::Fail);
    // The rename below replaces whatever is there rather than write through
    // it; what the stream exporter would refuse is refused all the same, so
    // the two outputs follow one rule and another user's file is not taken.
    folder->checkEntry(m_name, m_filename);
    m_folder = std::move(folder);
}

void FileEventExporter::exportData(std::vector<dto::EventDto> batch) {
    const std::string text = dto::EventWriter::array(batch, 4) + "\n";
    std::string failed;
    try {
        failed = replace(text);
    } catch (const std::runtime_error& e) {
        failed = e.what();  // refused: what is there stays as it is
    }
    if (!failed.empty()) {
        qnova_lib::reporter().report("file exporter " + m_filename,
                                     "FileEventExporter: " + failed + "; " +
                                         transport_io::countLoss(m_lost, batch.size(), "events"));
    }
}

std::string FileEventExporter::replace(const std::string& text) {
    if (m_folder && !m_folder->isStillNamed()) {
        m_folder.reset();
    }
    if (!m_folder) {
        try {
            open();
        } catch (const std::filesystem::filesystem_error& e) {
            return "cannot create " + m_filename + ": " + transport_io::errorText(e.code().value());
        }
    }
    // Same folder as the target, so the rename stays on one file system and
    // is atomic; O_EXCL so a name planted there is never written through.
    static std::atomic<unsigned long> counter{0};
    const std::string temporary =
        "." + m_name + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
    const std::string shown = m_folder->file(temporary);
    qnova_lib::UniqueFd fd = m_folder->create(temporary, shown);
    if (!fd) {
        return "cannot create " + shown + ": " + transport_io::errorText(errno);
    }
    int error = transport_io::writeAll(fd.get(), text);
    if (error == 0 && ::close(fd.release()) != 0) {
        error = errno;
    }
    std::string failed;
    if (error != 0) {
        failed = "cannot write " + shown;
    } else if ((error = m_folder->rename(temporary, m_name)) != 0) {
        failed = "cannot rename " + shown + " to " + m_filename;
    } else {
        return {};
    }
    m_folder->remove(temporary);
    return failed + ": " + transport_io::errorText(error);
}
