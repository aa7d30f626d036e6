// Capture files: made under /tmp and unlinked at once, read back up to the output cap.
#include "exec/capture_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>

#include "daemon/constants.h"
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
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) {
        ::unlink(name.data());
    }
    return fd;
}

std::string readOutputFile(int fd) {
    // The tool's descriptor shared this offset, so it stands at the end of the output.
    ::lseek(fd, 0, SEEK_SET);
    std::string bytes;
    // One buffer of the final size instead of doubling up to the cap: a megabyte of
    // output then costs no copies and no transient second buffer.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
        bytes.reserve(std::min<std::size_t>(static_cast<std::size_t>(st.st_size),
                                            kMaxOutputBytes + kReadChunkBytes));
    }
    std::array<char, kReadChunkBytes> chunk{};
    while (bytes.size() < kMaxOutputBytes) {
        ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n <= 0) {
            break;
        }
        bytes.append(chunk.data(), static_cast<std::size_t>(n));
    }
    if (bytes.size() > kMaxOutputBytes) {
        bytes.resize(kMaxOutputBytes);
    }
    // Output is nearly always valid already; it then needs no second copy.
    if (isValidUtf8(bytes)) {
        return bytes;
    }
    return decodeUtf8Lossy(bytes);
}

}  // namespace quillfen
