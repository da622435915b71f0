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
#include <utility>
#include <vector>

#include "qnova/lib/utils/UniqueFd.h"

namespace transport_io {

class OutputFolder {
public:
    // What a missing folder gets: made, or the file-system error.
    enum class Missing { Make, Fail };

    // Opens the folder `path`, links resolved; "dir", "dir/" and "dir/."
    // are the same folder. The folder must be owned by root (or by the user
    // the agent runs as, when not root) and not writable by group or others,
    // sticky or not; a symbolic link at `path` must be root's own. Folders
    // further up are not looked at. A missing folder is made (with its
    // missing parents) with OUTPUT_FOLDER_MODE when `missing` says so; the
    // folder it is made in passes the same check, or is root's and sticky
    // (such as /tmp). Throws std::runtime_error naming the folder, its owner
    // and its mode when one is refused, and
    // std::filesystem::filesystem_error naming the folder that cannot be
    // made or opened.
    explicit OutputFolder(std::string path, Missing missing = Missing::Make);

    // The folder of the output file `path` ("." when it names none) and the
    // file's name in it. Throws std::runtime_error when `path` names a
    // folder ("dir/", "dir/.", "dir/..").
    static std::pair<std::string, std::string> splitFilePath(const std::string& path);

    const std::string& path() const { return m_path; }
    // `name` in the folder, for messages.
    std::string file(const std::string& name) const { return m_path + "/" + name; }

    // Whether `path` still leads to this folder: false once the folder was
    // removed, moved, or replaced (by a link included).
    bool isStillNamed() const;
    // Opens the file `name` for appending (see transport_io::openForAppendAt):
    // what is there is refused with std::runtime_error, naming it `shown`,
    // unless it is a regular file of root's with one link. An empty
    // descriptor, errno set, when it cannot be opened.
    qnova_lib::UniqueFd openForAppend(const std::string& name, const std::string& shown) const;
    // Creates the file `name` for writing (see transport_io::createAt).
    qnova_lib::UniqueFd create(const std::string& name, const std::string& shown) const;
    // Throws std::runtime_error when something is under `name` that
    // openForAppend would refuse; nothing there is fine.
    void checkEntry(const std::string& name, const std::string& shown) const;
    // Whether the open file `fd` is still the one named `name` here (see
    // transport_io::isStillNamedAt).
    bool isStillNamed(const std::string& name, int fd) const;
    // 0, or the errno of the failed rename (an existing `to` is replaced).
    int rename(const std::string& from, const std::string& to) const;
    // 0, or the errno of the failed removal; a missing file is no error.
    int remove(const std::string& name) const;
    // Every entry of the folder but "." and "..", with what lstat says of
    // it; an entry gone between the listing and its look is left out.
    // Throws std::filesystem::filesystem_error when the folder cannot be read.
    std::vector<std::pair<std::string, struct stat>> entries() const;

private:
    // Keeps the open folder's identity, as its own fstat gave it, to which
    // isStillNamed compares.
    void remember(const struct stat& held);

    std::string m_path;  // as written, for messages
    std::string m_name;  // the same without a trailing "/" or "/.", for calls
    qnova_lib::UniqueFd m_fd;
    dev_t m_device = 0;
    ino_t m_inode = 0;
};

}  // namespace transport_io
