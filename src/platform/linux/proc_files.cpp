// Readers of the /proc/<pid> files that identify a process instance and its trace state.
#include "platform/linux/proc_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <string>

#include "util/unique_fd.h"

namespace quillfen::platform {
namespace {

// Both files are a few hundred bytes to a few KiB; anything longer is not what we expect.
constexpr std::size_t kMaxProcFileSize = 16384;

std::optional<std::string> readProcFile(int procDirFd, const char* name) {
    UniqueFd fd(::openat(procDirFd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) {
        return std::nullopt;
    }
    std::string text;
    std::array<char, 4096> chunk;
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        if (n == 0) {
            return text;
        }
        if (text.size() + static_cast<std::size_t>(n) > kMaxProcFileSize) {
            errno = EIO;
            return std::nullopt;
        }
        text.append(chunk.data(), static_cast<std::size_t>(n));
    }
}

template <typename T>
std::optional<T> parseDecimal(std::string_view digits) {
    T value{};
    const char* end = digits.data() + digits.size();
    const auto [ptr, ec] = std::from_chars(digits.data(), end, value);
    if (digits.empty() || ec != std::errc() || ptr != end) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::optional<std::uint64_t> parseStartTime(std::string_view statText) {
    // comm (field 2) may hold spaces and parentheses, so fields are counted from the last ')'.
    const std::size_t close = statText.rfind(')');
    if (close == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view rest = statText.substr(close + 1);
    constexpr int kStartTimeField = 22;
    int field = 2;
    while (!rest.empty()) {
        if (rest.front() == ' ') {
            rest.remove_prefix(1);
            continue;
        }
        const std::size_t end = rest.find_first_of(" \n");
        const std::string_view token = rest.substr(0, end);
        if (token.empty()) {
            break;
        }
        if (++field == kStartTimeField) {
            return parseDecimal<std::uint64_t>(token);
        }
        if (end == std::string_view::npos || rest[end] == '\n') {
            break;
        }
        rest.remove_prefix(end);
    }
    return std::nullopt;
}

std::optional<std::uint64_t> readStartTime(int procDirFd) {
    const std::optional<std::string> text = readProcFile(procDirFd, "stat");
    if (!text) {
        return std::nullopt;
    }
    const std::optional<std::uint64_t> startTime = parseStartTime(*text);
    if (!startTime) {
        errno = EIO;
    }
    return startTime;
}

std::optional<pid_t> readTracerPid(int procDirFd) {
    const std::optional<std::string> text = readProcFile(procDirFd, "status");
    if (!text) {
        return std::nullopt;
    }
    constexpr std::string_view kKey = "\nTracerPid:";
    const std::size_t at = text->find(kKey);
    if (at == std::string::npos) {
        errno = EIO;
        return std::nullopt;
    }
    std::string_view value = std::string_view(*text).substr(at + kKey.size());
    value = value.substr(0, value.find('\n'));
    while (!value.empty() && (value.front() == '\t' || value.front() == ' ')) {
        value.remove_prefix(1);
    }
    const std::optional<pid_t> tracer = parseDecimal<pid_t>(value);
    if (!tracer || *tracer < 0) {
        errno = EIO;
        return std::nullopt;
    }
    return tracer;
}

}  // namespace quillfen::platform
