// Readers of the /proc/<pid> files that identify a process instance and its trace state.
#include "platform/linux/proc_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <memory>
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

// The value of one "Key:\tvalue" line of a status text; nothing when the key is absent.
std::optional<std::string_view> statusField(std::string_view text, std::string_view key) {
    std::size_t at = 0;
    for (;;) {
        if (text.substr(at).starts_with(key) && text.substr(at + key.size()).starts_with(':')) {
            std::string_view value = text.substr(at + key.size() + 1);
            value = value.substr(0, value.find('\n'));
            while (!value.empty() && (value.front() == '\t' || value.front() == ' ')) {
                value.remove_prefix(1);
            }
            return value;
        }
        at = text.find('\n', at);
        if (at == std::string_view::npos) {
            return std::nullopt;
        }
        ++at;
    }
}

struct DirCloser {
    void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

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
    const std::optional<TaskStatus> status = parseTaskStatus(*text);
    if (!status) {
        errno = EIO;
        return std::nullopt;
    }
    return status->tracerPid;
}

std::optional<TaskStatus> parseTaskStatus(std::string_view statusText) {
    // Digits only, as the kernel writes them: no sign.
    const auto number = [](std::optional<std::string_view> value) -> std::optional<int> {
        if (!value || value->empty() || value->front() < '0' || value->front() > '9') {
            return std::nullopt;
        }
        return parseDecimal<int>(*value);
    };
    const std::optional<int> tracerPid = number(statusField(statusText, "TracerPid"));
    if (!tracerPid) {
        return std::nullopt;
    }
    TaskStatus status;
    status.tracerPid = static_cast<pid_t>(*tracerPid);
    if (const std::optional<std::string_view> seccomp = statusField(statusText, "Seccomp")) {
        const std::optional<int> mode = number(seccomp);
        if (!mode) {
            return std::nullopt;
        }
        status.seccompMode = *mode;
    }
    return status;
}

std::optional<std::vector<TaskStatus>> readThreadStatuses(
    int procDirFd, std::chrono::steady_clock::time_point deadline) {
    const int taskFd = ::openat(procDirFd, "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DirPtr task(taskFd >= 0 ? ::fdopendir(taskFd) : nullptr);
    if (!task) {
        if (taskFd >= 0) {
            ::close(taskFd);
        }
        return std::nullopt;
    }
    std::vector<TaskStatus> threads;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(task.get());
        if (entry == nullptr) {
            if (errno != 0) {
                return std::nullopt;
            }
            break;
        }
        const std::string_view name = entry->d_name;
        if (!parseDecimal<pid_t>(name)) {
            continue;  // "." and ".."
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            errno = ETIMEDOUT;
            return std::nullopt;
        }
        const std::string path = std::string(name) + "/status";
        const std::optional<std::string> text = readProcFile(::dirfd(task.get()), path.c_str());
        if (!text) {
            // A thread that has ended since the directory was listed has nothing to say.
            if (errno == ENOENT || errno == ESRCH) {
                continue;
            }
            return std::nullopt;
        }
        const std::optional<TaskStatus> status = parseTaskStatus(*text);
        if (!status) {
            errno = EIO;
            return std::nullopt;
        }
        threads.push_back(*status);
    }
    if (threads.empty()) {
        errno = ESRCH;
        return std::nullopt;
    }
    return threads;
}

}  // namespace quillfen::platform
