#pragma once
// Account names by user id for the process records of the audit thread. A
// password-database lookup opens, reads and parses /etc/passwd on every call,
// and the audit thread asks once for every process it records; the cache
// answers from memory instead. It forgets everything as soon as /etc/passwd is
// another file or has been written, so a name is never older than the file,
// and each name after a lifetime, since names that come from elsewhere
// (systemd's dynamic users, a directory service through NSS) change without
// the file changing. A lookup that failed is tried again only after a pause:
// a directory service that hangs must not hold up every record, nor may one
// failure stand for good. Any thread may call it.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace qnova_lib {

class UserNameCache {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration NAME_LIFETIME = std::chrono::seconds(60);
    // A failed lookup of an id says "unknown" until this has passed, unless
    // the password file changes first.
    static constexpr Clock::duration FAILED_LOOKUP_PAUSE = std::chrono::seconds(5);

    // `now` is the clock the lifetimes run on; tests drive their own.
    explicit UserNameCache(std::function<Clock::time_point()> now = &Clock::now);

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
    struct Cached {
        std::string name;
        Clock::time_point lookedUp;
        bool failed = false;  // no name: the lookup itself failed at lookedUp
    };
    static std::optional<FileVersion> passwdVersion();
    // The name, "unknown" for an id without an account, or nothing when the
    // lookup itself failed (out of descriptors or memory, an unreachable service).
    static std::optional<std::string> lookUp(std::uint32_t uid);

    std::mutex m_mutex;
    const std::function<Clock::time_point()> m_now;
    std::optional<FileVersion> m_version;  // of the file the cached names came from; none without a file
    std::unordered_map<std::uint32_t, Cached> m_names;
};

}  // namespace qnova_lib
