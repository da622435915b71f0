#include "qnova/lib/utils/UserNameCache.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

namespace qnova_lib {

namespace {

constexpr const char* PASSWD = "/etc/passwd";
const std::string UNKNOWN = "unknown";
// Hosts running containers with their own user ranges can show many ids; past
// this the cache starts over rather than grow without end.
constexpr std::size_t MAX_NAMES = 65536;

}  // namespace

bool UserNameCache::FileVersion::operator==(const FileVersion& other) const {
    return device == other.device && inode == other.inode && modified.tv_sec == other.modified.tv_sec &&
           modified.tv_nsec == other.modified.tv_nsec && size == other.size;
}

std::optional<UserNameCache::FileVersion> UserNameCache::passwdVersion() {
    struct stat info {};
    if (::stat(PASSWD, &info) != 0) {
        return std::nullopt;
    }
    return FileVersion{info.st_dev, info.st_ino, info.st_mtim, info.st_size};
}

UserNameCache::UserNameCache(std::function<Clock::time_point()> now) : m_now(std::move(now)) {}

std::optional<std::string> UserNameCache::lookUp(std::uint32_t uid) {
    const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 1024);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        const int rc = ::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0) {
            return std::nullopt;
        }
        if (found == nullptr || found->pw_name == nullptr) {
            return UNKNOWN;
        }
        return std::string(found->pw_name);
    }
}

std::string UserNameCache::name(std::uint32_t uid) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::optional<FileVersion> version = passwdVersion();
    if (!version) {
        m_version.reset();
        m_names.clear();
        return lookUp(uid).value_or(UNKNOWN);  // no file to watch: nothing may be kept
    }
    if (!(m_version && *m_version == *version) || m_names.size() >= MAX_NAMES) {
        m_version = version;
        m_names.clear();
    }
    const Clock::time_point now = m_now();
    const auto found = m_names.find(uid);
    if (found != m_names.end() && now - found->second.lookedUp < NAME_LIFETIME) {
        return found->second.name;
    }
    const std::optional<std::string> name = lookUp(uid);
    if (!name) {
        // The next record asks again rather than carry "unknown" for good.
        return UNKNOWN;
    }
    // Kept only when the file did not change while it was read: a name read
    // from a passing version must not be filed under a version that may come
    // back (a file mounted over /etc/passwd and then removed again).
    const std::optional<FileVersion> after = passwdVersion();
    if (after && *after == *version) {
        m_names.insert_or_assign(uid, Cached{*name, now});
    }
    return *name;
}

}  // namespace qnova_lib
