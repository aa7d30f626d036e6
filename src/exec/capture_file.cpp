// Capture files: made under /tmp and unlinked at once, read back up to the output cap.
#include "exec/capture_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
    // Read straight into the text, sized from the file: no bounce buffer to copy out of, and
    // one allocation. It grows a chunk at a time only where the file holds more than fstat
    // said (procfs says 0; a process the tool left behind may still be writing).
    std::string bytes(std::min(size, kMaxOutputBytes), '\0');
    std::size_t filled = 0;
    for (;;) {
        if (filled == bytes.size()) {
            // Never asks past the cap, so nothing beyond it is read.
            if (filled == kMaxOutputBytes) {
                break;
            }
            bytes.resize(std::min(filled + kReadChunkBytes, kMaxOutputBytes));
        }
        const ssize_t n =
            ::pread(fd, bytes.data() + filled, bytes.size() - filled, static_cast<off_t>(filled));
        if (n <= 0) {
            break;
        }
        filled += static_cast<std::size_t>(n);
    }
    bytes.resize(filled);
    // Output is nearly always valid already; it then needs no second copy.
    if (isValidUtf8(bytes)) {
        return bytes;
    }
    return decodeUtf8Lossy(bytes);
}

}  // namespace quillfen
