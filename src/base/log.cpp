// One write per line, so a NUL inside a message can neither cut the line nor drop its
// line feed, and lines from the daemon never interleave mid-line.
#include "base/log.h"

#include <unistd.h>

#include <string>

namespace quillfen {

std::string logLine(std::string_view message) {
    std::string line;
    line.reserve(16 + message.size() + 1);
    line.append("QuillfenHelper: ");
    line.append(message);
    line.push_back('\n');
    return line;
}

void logMessage(std::string_view message) {
    const std::string line = logLine(message);
    // A short write to a pipe or terminal is finished; any failure is dropped.
    std::string_view rest = line;
    while (!rest.empty()) {
        ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (n <= 0) {
            return;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace quillfen
