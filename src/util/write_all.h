// Writing a whole buffer to a descriptor that may take it in parts: pipes, sockets and
// terminals all may. Header-only, so that the small standalone programs (the benchmark's
// client, the test attackers) use it without linking anything of ours.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

namespace quillfen {

// False once a write fails or takes nothing; errno is then that write's.
inline bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace quillfen
