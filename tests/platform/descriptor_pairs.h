// The descriptors the socket tests look at: a connected socket pair, a pipe (which is no
// socket), and the table row of a call that must fail with one errno on a descriptor.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "util/unique_fd.h"

namespace quillfen::testing {

struct DescriptorPair {
    UniqueFd a;
    UniqueFd b;
};

// Both ends invalid, and the test failed, when the kernel refuses.
inline DescriptorPair makeSocketPair() {
    int fds[2] = {-1, -1};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// a is the read end, b the write end.
inline DescriptorPair makePipe() {
    int fds[2] = {-1, -1};
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

struct ErrnoCase {
    const char* name;
    int fd;
    int error;
};

}  // namespace quillfen::testing
