#include "transport/OutputFolder.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "transport/OutputFile.h"

namespace transport_io {

namespace {

constexpr int MAX_LINKS = 40;  // as the kernel follows at most

[[noreturn]] void fail(const char* what, const std::string& path, int error) {
    throw std::filesystem::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

std::string ownerName(uid_t uid) {
    passwd entry{};
    passwd* found = nullptr;
    char buffer[1024];
    if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
        return std::string(found->pw_name) + " (" + std::to_string(uid) + ")";
    }
    return std::to_string(uid);
}

// Root's, or the agent's own user's when it does not run as root (so a
// developer's run writes into their own folders).
bool trustedOwner(uid_t uid) {
    return uid == 0 || uid == ::geteuid();
}

// Why the folder `subject` of output folder `folder` is refused, or "".
// Nobody but its owner can change a folder that group and others cannot
// write; in a root-owned sticky folder (such as /tmp) nobody can replace
// root's entries.
std::string refusal(const std::string& folder, const std::string& subject, const struct stat& info) {
    const bool othersWrite = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    const bool rootSticky = info.st_uid == 0 && (info.st_mode & S_ISVTX) != 0;
    if (trustedOwner(info.st_uid) && (!othersWrite || rootSticky)) {
        return {};
    }
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return "Refusing output folder " + folder + ": " + subject + " is owned by " + ownerName(info.st_uid) +
           " with mode " + mode +
           "; another user could steer what root writes there (it must be owned by root and not writable by "
           "group or others, or be root's and sticky)";
}

// Opens the existing folder `path` by its real path and checks it, leaving
// what it found in `info`; the message calls it `subject`, its real path
// after it when that differs, then `after`.
qnova_lib::UniqueFd openChecked(const std::string& path, const std::string& folder, const std::string& subject,
                                struct stat& info, const std::string& after = "") {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (!real) {
        fail("cannot resolve folder", path, errno);
    }
    qnova_lib::UniqueFd fd(::open(real.get(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd || ::fstat(fd.get(), &info) != 0) {
        fail("cannot open folder", real.get(), errno);
    }
    const std::string shown = (real.get() == path ? subject : subject + " (" + real.get() + ")") + after;
    if (const std::string why = refusal(folder, shown, info); !why.empty()) {
        throw std::runtime_error(why);
    }
    return fd;
}

}  // namespace

OutputFolder::OutputFolder(std::string path) : m_path(std::move(path)) {
    // A link at the name is followed only when root made it: another user's
    // link could lead anywhere root may write.
    std::filesystem::path at = m_path;
    for (int hops = 0;; ++hops) {
        struct stat link {};
        if (::lstat(at.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) {
            break;
        }
        if (!trustedOwner(link.st_uid)) {
            throw std::runtime_error(refusal(m_path, "its symbolic link " + at.string(), link));
        }
        if (hops == MAX_LINKS) {
            fail("cannot open folder", m_path, ELOOP);
        }
        char target[PATH_MAX];
        const ssize_t length = ::readlink(at.c_str(), target, sizeof target);
        if (length < 0 || static_cast<std::size_t>(length) >= sizeof target) {
            fail("cannot read link", at.string(), length < 0 ? errno : ENAMETOOLONG);
        }
        const std::filesystem::path next(std::string(target, static_cast<std::size_t>(length)));
        at = next.is_absolute() ? next : at.parent_path() / next;
    }
    struct stat there {};
    if (::stat(at.c_str(), &there) == 0) {
        m_fd = openChecked(at.string(), m_path, "it", there);
        remember(there);
        return;
    }
    if (errno != ENOENT) {
        fail("cannot open folder", at.string(), errno);
    }
    // Missing: made in its parent, which is checked as the folder would be.
    // The levels above the parent are the user's to set up; when the parent
    // is missing too, it is made with the folder's mode.
    std::filesystem::path parent = at.parent_path();
    if (parent.empty()) {
        parent = ".";
    }
    createFolders(parent);
    struct stat parentInfo {};
    const qnova_lib::UniqueFd parentFd =
        openChecked(parent.string(), m_path, "the folder it would be made in, " + parent.string(), parentInfo, ",");
    const std::string name = at.filename().string();
    const bool madeHere = ::mkdirat(parentFd.get(), name.c_str(), OUTPUT_FOLDER_MODE) == 0;
    if (!madeHere && errno != EEXIST) {
        fail("cannot create folder", at.string(), errno);
    }
    // Made by someone else meanwhile, it must pass the check as well; made
    // here, it gets its full mode, which mkdir's passes through the umask.
    m_fd = qnova_lib::UniqueFd(::openat(parentFd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat made {};
    if (!m_fd || ::fstat(m_fd.get(), &made) != 0) {
        fail("cannot open folder", at.string(), errno);
    }
    if (const std::string why = refusal(m_path, "it", made); !why.empty()) {
        throw std::runtime_error(why);
    }
    if (madeHere && ::fchmod(m_fd.get(), OUTPUT_FOLDER_MODE) != 0) {
        fail("cannot set the mode of folder", at.string(), errno);
    }
    remember(made);
}

void OutputFolder::remember(const struct stat& held) {
    m_device = held.st_dev;
    m_inode = held.st_ino;
}

bool OutputFolder::isStillNamed() const {
    // One look at the path per batch: a folder removed, moved or replaced
    // no longer has this identity under it.
    struct stat named {};
    if (::lstat(m_path.c_str(), &named) != 0) {
        return errno != ENOENT && errno != ENOTDIR;
    }
    if (S_ISLNK(named.st_mode)) {
        if (!trustedOwner(named.st_uid)) {
            return false;  // a link put in its place; opening anew refuses it
        }
        if (::stat(m_path.c_str(), &named) != 0) {
            return errno != ENOENT && errno != ENOTDIR;
        }
    }
    return named.st_dev == m_device && named.st_ino == m_inode;
}

qnova_lib::UniqueFd OutputFolder::openForAppend(const std::string& name) const {
    return openForAppendAt(m_fd.get(), name);
}

bool OutputFolder::isStillNamed(const std::string& name, int fd) const {
    return isStillNamedAt(m_fd.get(), name, fd);
}

int OutputFolder::rename(const std::string& from, const std::string& to) const {
    return ::renameat(m_fd.get(), from.c_str(), m_fd.get(), to.c_str()) == 0 ? 0 : errno;
}

int OutputFolder::remove(const std::string& name) const {
    if (::unlinkat(m_fd.get(), name.c_str(), 0) == 0 || errno == ENOENT) {
        return 0;
    }
    return errno;
}

}  // namespace transport_io
