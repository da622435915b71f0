#include "transport/OutputFile.h"

#include <sys/stat.h>

#include <stdexcept>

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

}  // namespace transport_io
