// Writing a whole buffer to a descriptor that may take it in parts: pipes, sockets and
// terminals all may. Header-only, so that the small standalone programs (the benchmark's
// client, the test attackers) use it without linking anything of ours.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

namespace quillfen {

// 0 once every byte is written; -errno of the write that failed, or -EIO for one that took
// nothing.
inline int writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        const int error = n < 0 ? errno : 0;
        if (error == EINTR) {
            continue;
        }
        if (error != 0) {
            return -error;
        }
        if (n == 0) {
            return -EIO;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

}  // namespace quillfen
