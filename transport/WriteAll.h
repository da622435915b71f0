#pragma once
// write(2) until every byte is out: a regular-file write may be cut short
// (a full disk, a signal), and the writers of this folder must then report
// instead of leaving half a line behind without a word.

#include <limits.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>

namespace transport_io {

// `count` pieces written back to back, many per call; 0 when every byte was
// written, else the errno of the failing call. The pieces are advanced past
// what was written, so they are the caller's scratch. `written`, when given,
// gets the bytes that did reach the file, so that a caller can cut back a
// piece left half written.
inline int writeAll(int fd, iovec* parts, std::size_t count, std::size_t* written = nullptr) {
    if (written != nullptr) {
        *written = 0;
    }
    for (;;) {
        // An empty piece left at the front would make a call write nothing.
        while (count > 0 && parts->iov_len == 0) {
            ++parts;
            --count;
        }
        if (count == 0) {
            return 0;
        }
        const ssize_t done = ::writev(fd, parts, static_cast<int>(std::min<std::size_t>(count, IOV_MAX)));
        if (done < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (done == 0) {
            return EIO;
        }
        if (written != nullptr) {
            *written += static_cast<std::size_t>(done);
        }
        auto left = static_cast<std::size_t>(done);
        while (left > 0 && left >= parts->iov_len) {
            left -= parts->iov_len;
            ++parts;
            --count;
        }
        if (left > 0) {
            parts->iov_base = static_cast<char*>(parts->iov_base) + left;
            parts->iov_len -= left;
        }
    }
}

// The same for one run of bytes.
inline int writeAll(int fd, std::string_view bytes, std::size_t* written = nullptr) {
    iovec piece{const_cast<char*>(bytes.data()), bytes.size()};
    return writeAll(fd, &piece, 1, written);
}

// strerror without its static buffer (every service thread reports).
inline std::string errorText(int error) {
    return std::generic_category().message(error);
}

}  // namespace transport_io
