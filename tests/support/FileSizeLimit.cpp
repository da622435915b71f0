/*
 * Helpers for testing writers against a full disk. stderrThroughPipe captures standard error
 * through a pipe. withFileSizeLimit runs code under a lowered RLIMIT_FSIZE inside that capture, so
 * nothing it logs is cut short too. cutShortCases lists where a limit can stop a batch of lines.
 */
#include "tests/support/FileSizeLimit.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>

#include <gtest/gtest.h>

namespace qnova_test {

std::string stderrThroughPipe(const std::function<void()>& act) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return {};
    }
    // Output buffered before the switch goes to the real standard error, not into the pipe.
    std::cerr.flush();
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(ends[1], STDERR_FILENO);
    ::close(ends[1]);
    // Nothing reads the pipe until act returns, so whatever act writes must fit in the pipe's
    // buffer.
    act();
    std::cerr.flush();
    ::dup2(saved, STDERR_FILENO);  // the last write end closes: the read below ends
    ::close(saved);
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(ends[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(ends[0]);
    return text;
}

std::vector<CutShort> cutShortCases(std::size_t lineSize) {
    // The limit offset is whole * lineSize + part; with 100-byte lines the cases stop at 50, 101,
    // 250, 299 and 200 bytes.
    return {
        {"half of the batch's first line", 0, lineSize / 2},
        {"one byte of the second line", 1, 1},
        {"half of the third line", 2, lineSize / 2},
        {"all but the newline of the third line", 2, lineSize - 1},
        {"the limit at a line's end", 2, 0},
    };
}

std::string withFileSizeLimit(off_t limit, const std::function<void()>& act) {
    return stderrThroughPipe([&] {
        rlimit before{};
        if (::getrlimit(RLIMIT_FSIZE, &before) != 0) {
            ADD_FAILURE() << "getrlimit: " << std::strerror(errno);
            return;
        }
        rlimit limited = before;
        // Only the soft limit is lowered, and the hard limit is kept, so setting the old limit
        // back later cannot fail for lack of privilege.
        limited.rlim_cur = static_cast<rlim_t>(limit);
        // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of ending the
        // process.
        const auto previous = std::signal(SIGXFSZ, SIG_IGN);
        if (::setrlimit(RLIMIT_FSIZE, &limited) != 0) {
            ADD_FAILURE() << "setrlimit: " << std::strerror(errno);
        } else {
            // act runs only when the limit took effect, and the limit is lifted as soon as act
            // returns.
            act();
            ::setrlimit(RLIMIT_FSIZE, &before);
        }
        // The earlier handler is restored on both paths.
        std::signal(SIGXFSZ, previous);
    });
}

}  // namespace qnova_test
