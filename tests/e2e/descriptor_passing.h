// Handing a descriptor to another process over a Unix socket (SCM_RIGHTS), as the attacks
// on the caller check do. Header-only: the programs that use it link nothing of ours.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstring>

namespace quillfen::testing {

// A message of one data byte with room for one descriptor, both ends' buffers.
inline msghdr rightsMessage(iovec& iov, char* control, std::size_t controlSize) {
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = controlSize;
    return message;
}

// Sends fd with one data byte; false unless the byte went.
inline bool sendDescriptor(int socket, int fd) {
    char data = 0;
    iovec iov{&data, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message = rightsMessage(iov, control, sizeof(control));
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
    return ::sendmsg(socket, &message, 0) == 1;
}

// The descriptor that came with one data byte, or -1. flags go to recvmsg: without
// MSG_CMSG_CLOEXEC the descriptor survives an exec.
inline int receiveDescriptor(int socket, int flags) {
    char data = 0;
    iovec iov{&data, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message = rightsMessage(iov, control, sizeof(control));
    if (::recvmsg(socket, &message, flags) != 1) {
        return -1;
    }
    const cmsghdr* header = CMSG_FIRSTHDR(&message);
    int fd = -1;
    if (header != nullptr && header->cmsg_type == SCM_RIGHTS) {
        std::memcpy(&fd, CMSG_DATA(header), sizeof(int));
    }
    return fd;
}

}  // namespace quillfen::testing
