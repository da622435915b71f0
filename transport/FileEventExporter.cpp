#include "transport/FileEventExporter.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "dto/EventWriter.h"
#include "qnova/lib/utils/Diagnostics.h"
#include "qnova/lib/utils/UniqueFd.h"
#include "transport/OutputFile.h"
#include "transport/WriteAll.h"

FileEventExporter::FileEventExporter(std::string filename) : m_filename(std::move(filename)) {
    // The rename below would replace a link rather than write through it;
    // a link under the configured name is refused all the same, as the
    // stream exporter refuses it, so the two outputs follow one rule.
    transport_io::refuseSymbolicLink(m_filename);
}

void FileEventExporter::exportData(std::vector<dto::EventDto> batch) {
    const std::string text = dto::EventWriter::array(batch, 4) + "\n";

    // Same directory as the target, so the rename stays on one file system
    // and is atomic; O_EXCL so a name planted there is never written through.
    static std::atomic<unsigned long> counter{0};
    const std::filesystem::path target(m_filename);
    std::filesystem::path temporary = target.parent_path() /
        ("." + target.filename().string() + ".tmp." + std::to_string(::getpid()) + "." +
         std::to_string(counter.fetch_add(1)));

    int error = 0;
    std::string failed;  // "<step> <path>" of the call that failed
    {
        qnova_lib::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                                       transport_io::OUTPUT_FILE_MODE));
        if (!fd) {
            error = errno;
            failed = "create " + temporary.string();
        } else if ((error = transport_io::writeAll(fd.get(), text)) != 0) {
            failed = "write " + temporary.string();
        } else if (::close(fd.release()) != 0) {
            error = errno;
            failed = "write " + temporary.string();
        }
    }
    if (error == 0 && ::rename(temporary.c_str(), m_filename.c_str()) != 0) {
        error = errno;
        failed = "rename " + temporary.string() + " to " + m_filename;
    }
    if (error != 0) {
        ::unlink(temporary.c_str());
        qnova_lib::reporter().report("file exporter " + m_filename,
                                     "FileEventExporter: cannot " + failed + ": " +
                                         transport_io::errorText(error) + "; " +
                                         transport_io::countLoss(m_lost, batch.size(), "events"));
    }
}
