#include "transport/OutputFolder.h"

#include <dirent.h>
#include <fcntl.h>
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

struct DirDeleter {
    void operator()(DIR* listing) const noexcept { ::closedir(listing); }
};

[[noreturn]] void fail(const char* what, const std::string& path, int error) {
    throw std::filesystem::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// `path` without the "/" and "/." it may end with: "dir/" and "dir/." name
// the folder "dir", but a call on them resolves "dir" first, so lstat would
// look at what a link there leads to, and the name a missing folder is made
// under would be empty.
std::string withoutTrailing(std::string path) {
    for (;;) {
        if (path.size() > 1 && path.back() == '/') {
            path.pop_back();
        } else if (path.size() > 2 && path.ends_with("/.")) {
            path.resize(path.size() - 2);
        } else {
            return path;
        }
    }
}

// Why the folder `subject` of output folder `folder` is refused, or "".
// Nobody but its owner can change a folder that group and others cannot
// write. A root-owned sticky folder that others can write (such as /tmp) is
// taken only as the folder the output folder is made in (`madeIn`): nobody
// can remove or rename root's folder there, but in the output folder itself
// anyone could create the output file's name first.
std::string refusal(const std::string& folder, const std::string& subject, const struct stat& info,
                    bool madeIn = false) {
    const bool othersWrite = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    const bool rootSticky = madeIn && info.st_uid == 0 && (info.st_mode & S_ISVTX) != 0;
    if (trustedOwner(info.st_uid) && (!othersWrite || rootSticky)) {
        return {};
    }
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return "Refusing output folder " + folder + ": " + subject + " is owned by " + ownerName(info.st_uid) +
           " with mode " + mode +
           "; another user could steer what root writes there (it must be owned by root and not writable by "
           "group or others" + (madeIn ? ", or be root's and sticky)" : ")");
}

// Opens the existing folder `path` by its real path and checks it, leaving
// what it found in `info`; the message calls it `subject`, its real path
// after it when that differs. `madeIn`: the folder the output folder is
// to be made in.
qnova_lib::UniqueFd openChecked(const std::string& path, const std::string& folder, const std::string& subject,
                                struct stat& info, bool madeIn = false) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (!real) {
        fail("cannot resolve folder", path, errno);
    }
    qnova_lib::UniqueFd fd(::open(real.get(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd || ::fstat(fd.get(), &info) != 0) {
        fail("cannot open folder", real.get(), errno);
    }
    const std::string shown = (real.get() == path ? subject : subject + " (" + real.get() + ")") + (madeIn ? "," : "");
    if (const std::string why = refusal(folder, shown, info, madeIn); !why.empty()) {
        throw std::runtime_error(why);
    }
    return fd;
}

// Where the symbolic links at `at` itself lead, each followed only when root
// made it: another user's link could lead anywhere root may write. The
// folders above `at` are not looked at. `folder` names the output folder in
// a refusal.
std::filesystem::path throughRootLinks(std::filesystem::path at, const std::string& folder) {
    for (int hops = 0;; ++hops) {
        struct stat link {};
        if (::lstat(at.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) {
            return at;
        }
        if (!trustedOwner(link.st_uid)) {
            throw std::runtime_error(refusal(folder, "its symbolic link " + at.string(), link));
        }
        if (hops == MAX_LINKS) {
            fail("cannot open folder", folder, ELOOP);
        }
        char target[PATH_MAX];
        const ssize_t length = ::readlink(at.c_str(), target, sizeof target);
        if (length < 0 || static_cast<std::size_t>(length) >= sizeof target) {
            fail("cannot read link", at.string(), length < 0 ? errno : ENAMETOOLONG);
        }
        const std::filesystem::path next(std::string(target, static_cast<std::size_t>(length)));
        at = withoutTrailing(next.is_absolute() ? next.string() : (at.parent_path() / next).string());
    }
}

}  // namespace

OutputFolder::OutputFolder(std::string path, Missing missing)
    : m_path(std::move(path)), m_name(withoutTrailing(m_path)) {
    const std::filesystem::path at = throughRootLinks(m_name, m_path);
    struct stat there {};
    if (::stat(at.c_str(), &there) == 0) {
        m_fd = openChecked(at.string(), m_path, "it", there);
        remember(there);
        return;
    }
    if (errno != ENOENT || missing == Missing::Fail) {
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
    // The folder the output folder is made in is taken through root's links
    // only, as the folder itself would be: another user's link there (in a
    // sticky folder such as /tmp) would have root make and fill a folder
    // wherever it leads.
    struct stat parentInfo {};
    const qnova_lib::UniqueFd parentFd = openChecked(throughRootLinks(parent, m_path).string(), m_path,
                                                     "the folder it would be made in, " + parent.string(),
                                                     parentInfo, true);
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
    if (::lstat(m_name.c_str(), &named) != 0) {
        return errno != ENOENT && errno != ENOTDIR;
    }
    if (S_ISLNK(named.st_mode)) {
        if (!trustedOwner(named.st_uid)) {
            return false;  // a link put in its place; opening anew refuses it
        }
        if (::stat(m_name.c_str(), &named) != 0) {
            return errno != ENOENT && errno != ENOTDIR;
        }
    }
    return named.st_dev == m_device && named.st_ino == m_inode;
}

std::pair<std::string, std::string> OutputFolder::splitFilePath(const std::string& path) {
    const std::filesystem::path file(path);
    const std::string name = file.filename().string();
    if (name.empty() || name == "." || name == "..") {
        throw std::runtime_error("Refusing output file " + path + ": it names a folder, not a file");
    }
    const std::string folder = file.parent_path().string();
    return {folder.empty() ? "." : folder, name};
}

qnova_lib::UniqueFd OutputFolder::openForAppend(const std::string& name, const std::string& shown) const {
    return openForAppendAt(m_fd.get(), name, shown);
}

qnova_lib::UniqueFd OutputFolder::create(const std::string& name, const std::string& shown) const {
    return createAt(m_fd.get(), name, shown);
}

void OutputFolder::checkEntry(const std::string& name, const std::string& shown) const {
    struct stat there {};
    if (::fstatat(m_fd.get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
        if (const std::string why = outputFileRefusal(shown, there); !why.empty()) {
            throw std::runtime_error(why);
        }
    }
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

std::vector<std::pair<std::string, struct stat>> OutputFolder::entries() const {
    // A descriptor of its own: readdir moves the offset of the one it reads,
    // which a dup of the held descriptor would share.
    const int fd = ::openat(m_fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        fail("cannot read folder", m_path, errno);
    }
    std::unique_ptr<DIR, DirDeleter> listing(::fdopendir(fd));
    if (!listing) {
        const int error = errno;
        ::close(fd);
        fail("cannot read folder", m_path, error);
    }
    std::vector<std::pair<std::string, struct stat>> found;
    while (const dirent* entry = ::readdir(listing.get())) {
        const std::string name = entry->d_name;
        struct stat info {};
        if (name == "." || name == ".." || ::fstatat(m_fd.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        found.emplace_back(name, info);
    }
    return found;
}

}  // namespace transport_io
