/*
 * A move-only owner that uses -1 for its empty state. A move hands the descriptor over and leaves
 * -1 behind, and reset closes the held descriptor before storing the new one.
 */
#pragma once
// Sole owner of a file descriptor (socket, eventfd, lock file); closes it once.

#include <unistd.h>

#include <utility>

namespace qnova_lib {

class UniqueFd {
public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : m_fd(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        // The self-move check keeps reset from closing the very descriptor it would then store.
        if (this != &other) {
            reset(std::exchange(other.m_fd, -1));
        }
        return *this;
    }
    ~UniqueFd() { reset(); }

    int get() const noexcept { return m_fd; }
    explicit operator bool() const noexcept { return m_fd >= 0; }
    // The caller takes the descriptor and must close it, because this object no longer will.
    int release() noexcept { return std::exchange(m_fd, -1); }
    void reset(int fd = -1) noexcept {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_fd = fd;
    }

private:
    int m_fd = -1;
};

}  // namespace qnova_lib
