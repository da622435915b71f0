#include "transport/OutputFile.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace transport_io {

std::string symbolicLinkRefusal(const std::string& path) {
    return "Refusing to write an output file through a symbolic link: " + path;
}

void refuseSymbolicLink(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
        throw std::runtime_error(symbolicLinkRefusal(path));
    }
}

qnova_lib::UniqueFd openForAppend(const std::string& path) {
    return openForAppendAt(AT_FDCWD, path);
}

qnova_lib::UniqueFd openForAppendAt(int folder, const std::string& path) {
    // Two rounds: the name may appear or vanish between the two opens.
    qnova_lib::UniqueFd fd;
    for (int round = 0; round < 2; ++round) {
        fd = qnova_lib::UniqueFd(::openat(folder, path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
        if (fd || errno != ENOENT) {
            return fd;
        }
        fd = qnova_lib::UniqueFd(::openat(folder, path.c_str(),
                                          O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                          OUTPUT_FILE_MODE));
        if (fd || errno != EEXIST) {
            return fd;
        }
    }
    return fd;
}

std::string countLoss(std::uint64_t& total, std::size_t lost, const std::string& what) {
    total += lost;
    return std::to_string(lost) + " " + what + " lost (" + std::to_string(total) + " since the agent started)";
}

bool isStillNamed(const std::string& path, int fd) {
    return isStillNamedAt(AT_FDCWD, path, fd);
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
