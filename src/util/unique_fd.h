// Owner of one file descriptor: closed exactly once, movable, never copied. Closing keeps
// errno, so a failure returned past an owner still reports the errno of the call that failed.
// And the owner of a directory stream, which holds its descriptor.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

namespace quillfen {

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            const int error = errno;
            ::close(fd_);
            errno = error;
        }
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

struct DirCloser {
    void operator()(DIR* dir) const noexcept {
        const int error = errno;
        ::closedir(dir);
        errno = error;
    }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

}  // namespace quillfen
