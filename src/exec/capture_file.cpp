// Capture files: made under /tmp and unlinked at once, read back up to the output cap.
#include "exec/capture_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <string>

#include "base/constants.h"
#include "text/utf8.h"

namespace quillfen {

namespace {
constexpr char kTempFileTemplate[] = "/tmp/QuillfenHelper.XXXXXX";
constexpr std::size_t kReadChunkBytes = 16384;
}  // namespace

int makeAnonymousTempFile() {
    // mkostemp writes the generated name into its buffer, so each call starts from a
    // fresh copy. Close-on-exec keeps the descriptor out of anything but the tool, which
    // receives it through dup2.
    std::string name = kTempFileTemplate;
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        return -errno;
    }
    ::unlink(name.data());
    return fd;
}

std::string readOutputFile(int fd) {
    // Where the tool's writes left the shared offset does not matter: reads go by position.
    struct stat st {};
    const std::size_t size =
        ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
    std::string bytes;
    // One buffer of the final size instead of doubling up to the cap: a megabyte of
    // output then costs no copies and no transient second buffer.
    bytes.reserve(std::min(size, kMaxOutputBytes));
    std::array<char, kReadChunkBytes> chunk{};
    while (bytes.size() < kMaxOutputBytes) {
        // Never asks past the cap, so nothing beyond it is read.
        const std::size_t wanted = std::min(chunk.size(), kMaxOutputBytes - bytes.size());
        const ssize_t n = ::pread(fd, chunk.data(), wanted, static_cast<off_t>(bytes.size()));
        if (n <= 0) {
            break;
        }
        bytes.append(chunk.data(), static_cast<std::size_t>(n));
    }
    // Output is nearly always valid already; it then needs no second copy.
    if (isValidUtf8(bytes)) {
        return bytes;
    }
    return decodeUtf8Lossy(bytes);
}

}  // namespace quillfen
