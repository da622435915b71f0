#include "transport/FileEventListener.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "qnova/lib/utils/Diagnostics.h"
#include "qnova/lib/utils/JsonReader.h"
#include "qnova/lib/utils/UniqueFd.h"
#include "transport/JsonErrorReport.h"
#include "transport/WriteAll.h"

namespace {

// The pace of an idle file: as often as the UDP listener's idle empty batch,
// and quick enough to follow an exporter that rewrites the file every pass.
constexpr std::chrono::milliseconds POLL_INTERVAL{100};
constexpr std::chrono::milliseconds IDLE_BATCH_AFTER{1000};

}  // namespace

bool FileEventListener::Version::operator==(const Version& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
}

FileEventListener::FileEventListener(std::string filename) : m_filename(std::move(filename)) {}

bool FileEventListener::isTrusted(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::vector<dto::EventDto> FileEventListener::getLogs() {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + IDLE_BATCH_AFTER;
    m_refusalReported = false;
    for (;;) {
        if (auto batch = readNewVersion()) {
            return std::move(*batch);
        }
        const Clock::time_point now = Clock::now();
        if (now >= deadline) {
            return {};
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(POLL_INTERVAL, deadline - now));
    }
}

std::optional<std::vector<dto::EventDto>> FileEventListener::readNewVersion() {
    const std::string key = "file listener " + m_filename;
    qnova_lib::UniqueFd fd(::open(m_filename.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        if (errno != ENOENT) {
            qnova_lib::reporter().report(key, "FileEventListener: cannot open " + m_filename + ": " +
                                                  transport_io::errorText(errno));
        }
        return std::nullopt;
    }
    auto versionOf = [&](Version& version) {
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) {
            return false;
        }
        version = Version{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
        return true;
    };
    Version before;
    if (!versionOf(before) || (m_delivered && *m_delivered == before)) {
        return std::nullopt;
    }
    if (!isTrusted(fd.get())) {
        // Checked on the open file, so a swap after the check changes nothing.
        // Not marked delivered: once its owner or mode is mended, the same
        // version is read.
        if (!m_refusalReported) {
            m_refusalReported = true;
            qnova_lib::reporter().report(key + " trust",
                                         "FileEventListener: ignoring " + m_filename +
                                             ": not owned by root or writable by group or others");
        }
        return std::nullopt;
    }

    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            qnova_lib::reporter().report(key, "FileEventListener: cannot read " + m_filename + ": " +
                                                  transport_io::errorText(errno));
            return std::nullopt;
        }
        if (got == 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    // A writer that rewrites the file in place may be half-way through it;
    // its finished version will have a new size or time and is read then.
    Version after;
    if (!versionOf(after) || !(after == before)) {
        return std::nullopt;
    }
    m_delivered = before;

    try {
        return qnova_lib::JsonReader::parse(text).get<std::vector<dto::EventDto>>();
    } catch (const nlohmann::json::exception& e) {
        reportJsonError(key, e);
        return std::vector<dto::EventDto>{};
    }
}
