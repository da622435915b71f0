#include "transport/OutputFile.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace transport_io {

namespace {

// What a file of mode `mode` is, for a refusal.
const char* kind(mode_t mode) {
    switch (mode & S_IFMT) {
        case S_IFIFO: return "a FIFO";
        case S_IFSOCK: return "a socket";
        case S_IFDIR: return "a folder";
        case S_IFCHR: return "a character device";
        case S_IFBLK: return "a block device";
        default: return "not a regular file";
    }
}

// Opens `name` with `flags` and checks what it got; see openForAppendAt.
qnova_lib::UniqueFd openChecked(int folder, const std::string& name, int flags, const std::string& shown) {
    // O_NONBLOCK lets the open of a FIFO return at once (ENXIO without a
    // reader, else a descriptor the check below refuses) where a plain open
    // would wait for a reader, and the agent's service with it. The check
    // then looks at what was opened, so a name swapped in between cannot
    // deceive it.
    qnova_lib::UniqueFd fd(
        ::openat(folder, name.c_str(), flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, OUTPUT_FILE_MODE));
    if (!fd) {
        // ELOOP for a link, ENXIO for a FIFO without a reader or a socket,
        // EISDIR for a folder: say what is there rather than the errno.
        const int error = errno;
        struct stat there {};
        if (::fstatat(folder, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
            if (const std::string why = outputFileRefusal(shown, there); !why.empty()) {
                throw std::runtime_error(why);
            }
        }
        errno = error;
        return fd;
    }
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0) {
        return qnova_lib::UniqueFd();
    }
    if (const std::string why = outputFileRefusal(shown, opened); !why.empty()) {
        throw std::runtime_error(why);
    }
    // Writes to the file block as they always did; only the open must not.
    if (::fcntl(fd.get(), F_SETFL, flags & O_APPEND) != 0) {
        return qnova_lib::UniqueFd();
    }
    return fd;
}

}  // namespace

bool trustedOwner(uid_t uid) {
    return uid == 0 || uid == ::geteuid();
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

std::string symbolicLinkRefusal(const std::string& path) {
    return "Refusing to write an output file through a symbolic link: " + path;
}

std::string outputFileRefusal(const std::string& path, const struct stat& found) {
    if (S_ISLNK(found.st_mode)) {
        return symbolicLinkRefusal(path);
    }
    // Another user's file would hand them every event; a second name could
    // be where another user reads it; a FIFO or socket is read by whoever
    // holds its other end, and a FIFO stalls every write once nobody does.
    std::string what;
    if (!S_ISREG(found.st_mode)) {
        what = kind(found.st_mode);
    } else if (!trustedOwner(found.st_uid)) {
        what = "a file owned by " + ownerName(found.st_uid);
    }
    if (S_ISREG(found.st_mode) && found.st_nlink != 1) {
        what += (what.empty() ? "a file" : "") + std::string(" with ") + std::to_string(found.st_nlink) + " links";
    }
    if (what.empty()) {
        return {};
    }
    return "Refusing output file " + path + ": it is " + what +
           "; another user could read the events or stall the agent there (it must be a regular file owned by "
           "root, with one link)";
}

qnova_lib::UniqueFd openForAppendAt(int folder, const std::string& name, const std::string& shown) {
    // Two rounds: the name may appear or vanish between the two opens.
    qnova_lib::UniqueFd fd;
    for (int round = 0; round < 2; ++round) {
        fd = openChecked(folder, name, O_WRONLY | O_APPEND, shown);
        if (fd || errno != ENOENT) {
            return fd;
        }
        fd = openChecked(folder, name, O_WRONLY | O_APPEND | O_CREAT | O_EXCL, shown);
        if (fd || errno != EEXIST) {
            return fd;
        }
    }
    return fd;
}

qnova_lib::UniqueFd createAt(int folder, const std::string& name, const std::string& shown) {
    return openChecked(folder, name, O_WRONLY | O_CREAT | O_EXCL, shown);
}

std::string countLoss(std::uint64_t& total, std::size_t lost, const std::string& what) {
    total += lost;
    return std::to_string(lost) + " " + what + " lost (" + std::to_string(total) + " since the agent started)";
}

int cutBack(int fd, std::size_t partial) {
    if (partial == 0) {
        return 0;
    }
    // Only this writer appends to the file, so its end is where the failed
    // write stopped; shrinking needs no space, even on a full disk.
    struct stat open {};
    if (::fstat(fd, &open) != 0) {
        return errno;
    }
    if (static_cast<std::size_t>(open.st_size) < partial) {
        return EINVAL;
    }
    return ::ftruncate(fd, open.st_size - static_cast<off_t>(partial)) == 0 ? 0 : errno;
}

bool isStillNamedAt(int folder, const std::string& path, int fd) {
    struct stat open {};
    if (::fstat(fd, &open) != 0) {
        return true;
    }
    if (open.st_nlink == 0) {
        return false;
    }
    struct stat named {};
    if (::fstatat(folder, path.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno != ENOENT && errno != ENOTDIR;
    }
    return named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

void createFolders(const std::filesystem::path& path) {
    std::filesystem::path folder;
    for (const std::filesystem::path& part : path) {
        folder /= part;
        if (::mkdir(folder.c_str(), OUTPUT_FOLDER_MODE) != 0) {
            if (errno == EEXIST) {
                continue;
            }
            throw std::filesystem::filesystem_error("cannot create folder", folder,
                                                    std::error_code(errno, std::generic_category()));
        }
        // mkdir's mode passes through the umask, which can only take bits
        // away: set the full mode on the folder just made, through a
        // descriptor so a name swapped meanwhile is not followed.
        qnova_lib::UniqueFd made(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!made || ::fchmod(made.get(), OUTPUT_FOLDER_MODE) != 0) {
            throw std::filesystem::filesystem_error("cannot set the mode of folder", folder,
                                                    std::error_code(errno, std::generic_category()));
        }
    }
    if (!std::filesystem::is_directory(path)) {
        throw std::filesystem::filesystem_error("not a folder", path,
                                                std::make_error_code(std::errc::not_a_directory));
    }
}

}  // namespace transport_io
