#pragma once
// A folder that output files are written into, checked as a log rotator
// checks a log's folder before root writes there: a folder another user can
// change lets that user put a link or a file of their own where root appends
// every event. The folder is held by a descriptor, and its files are opened,
// renamed and removed relative to it, never through a path that a link put
// in place after the check would redirect. Owned by one exporter and used by
// its service's thread only.

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "qnova/lib/utils/UniqueFd.h"

namespace transport_io {

class OutputFolder {
public:
    // Opens the folder `path`, links resolved. The folder, or when it is
    // missing the folder it is made in, must be owned by root (or by the user
    // the agent runs as, when not root) and not writable by group or others,
    // unless it is root-owned and sticky; a symbolic link at `path` must be
    // root's own. Folders further up are not looked at. A missing folder is
    // made (with its missing parents) with OUTPUT_FOLDER_MODE. Throws
    // std::runtime_error naming the folder, its owner and its mode when one
    // is refused, and std::filesystem::filesystem_error naming the folder
    // that cannot be made or opened.
    explicit OutputFolder(std::string path);

    const std::string& path() const { return m_path; }
    // `name` in the folder, for messages.
    std::string file(const std::string& name) const { return m_path + "/" + name; }

    // Whether `path` still leads to this folder: false once the folder was
    // removed, moved, or replaced (by a link included).
    bool isStillNamed() const;
    // Opens the file `name` for appending: one already there as it is, a
    // missing one created anew (O_EXCL, OUTPUT_FILE_MODE); never through a
    // symbolic link (ELOOP). An empty descriptor, errno set, on failure.
    qnova_lib::UniqueFd openForAppend(const std::string& name) const;
    // Whether the open file `fd` is still the one named `name` here (see
    // transport_io::isStillNamed).
    bool isStillNamed(const std::string& name, int fd) const;
    // 0, or the errno of the failed rename (an existing `to` is replaced).
    int rename(const std::string& from, const std::string& to) const;
    // 0, or the errno of the failed removal; a missing file is no error.
    int remove(const std::string& name) const;

private:
    // Keeps the open folder's identity, as its own fstat gave it, to which
    // isStillNamed compares.
    void remember(const struct stat& held);

    std::string m_path;
    qnova_lib::UniqueFd m_fd;
    dev_t m_device = 0;
    ino_t m_inode = 0;
};

}  // namespace transport_io
