#pragma once
// Account names by user id for the process records of the audit thread. A
// password-database lookup reads and parses /etc/passwd on every call, which
// cost about a sixth of the audit thread; the cache answers from memory and
// forgets everything as soon as /etc/passwd is another file or has been
// written, so a name is never older than the file. Any thread may call it.

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace qnova_lib {

class UserNameCache {
public:
    // Account name of `uid` in the password database, or "unknown".
    std::string name(std::uint32_t uid);

private:
    // What tells one state of /etc/passwd from another: a replaced file or a
    // new bind mount is another device or inode, an edit in place moves the
    // modification time and usually the size.
    struct FileVersion {
        dev_t device = 0;
        ino_t inode = 0;
        timespec modified{};
        off_t size = 0;
        bool operator==(const FileVersion& other) const;
    };
    static std::optional<FileVersion> passwdVersion();
    static std::string lookUp(std::uint32_t uid);

    std::mutex m_mutex;
    std::optional<FileVersion> m_version;  // of the file the cached names came from
    std::unordered_map<std::uint32_t, std::string> m_names;
};

}  // namespace qnova_lib
