#pragma once
// write(2) until every byte is out: a regular-file write may be cut short
// (a full disk, a signal), and the writers of this folder must then report
// instead of leaving half a line behind without a word.

#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>

namespace transport_io {

// 0 when every byte was written, else the errno of the failing call.
inline int writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (written == 0) {
            return EIO;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

// strerror without its static buffer (every service thread reports).
inline std::string errorText(int error) {
    return std::generic_category().message(error);
}

}  // namespace transport_io
