// A file descriptor that closes itself: one owner, moved never copied, so that no
// early return leaks a folder or file handle.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace maya {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : fd(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other)
            Reset(other.Release());
        return *this;
    }
    ~UniqueFd() { Reset(); }

    int Get() const { return fd; }
    bool Valid() const { return fd >= 0; }
    explicit operator bool() const { return Valid(); }

    // Hands the descriptor over; the caller closes it.
    int Release() { return std::exchange(fd, -1); }
    // Closes what is held and takes fd. errno stays as it was: callers read it for the
    // call that gave newFd, after the old descriptor is gone.
    void Reset(int newFd = -1) {
        const int error = errno;
        int old = std::exchange(fd, newFd);
        if (old >= 0)
            ::close(old);
        errno = error;
    }

private:
    int fd = -1;
};

}  // namespace maya
