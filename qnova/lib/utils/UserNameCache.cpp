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
    if (m_version != version || m_names.size() >= MAX_NAMES) {
        m_version = version;
        m_names.clear();
    }
    const Clock::time_point now = m_now();
    if (const auto found = m_names.find(uid); found != m_names.end()) {
        const Cached& cached = found->second;
        if (cached.failed ? now - cached.lookedUp < FAILED_LOOKUP_PAUSE
                          : now - cached.lookedUp < NAME_LIFETIME) {
            return cached.failed ? UNKNOWN : cached.name;
        }
    }
    const std::optional<std::string> name = lookUp(uid);
    if (!name) {
        // Kept even without a file to watch: a lookup that hangs until it
        // times out would otherwise hold up every record of the id.
        m_names.insert_or_assign(uid, Cached{UNKNOWN, now, true});
        return UNKNOWN;
    }
    // Kept only when the file did not change while it was read: a name read
    // from a passing version must not be filed under a version that may come
    // back (a file mounted over /etc/passwd and then removed again). Without
    // a file to watch no name is kept.
    if (version && passwdVersion() == version) {
        m_names.insert_or_assign(uid, Cached{*name, now});
    } else {
        m_names.erase(uid);
    }
    return *name;
}

}  // namespace qnova_lib
