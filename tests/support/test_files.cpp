// Temporary directories, standard-error capture and descriptor I/O for the tests.
#include "support/test_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace quillfen::testing {

TempDir::TempDir() {
    char pattern[] = "/tmp/quillfen-test.XXXXXX";
    if (::mkdtemp(pattern) != nullptr) {
        path_ = pattern;
    }
}

TempDir::~TempDir() {
    if (!path_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
}

StderrCapture::StderrCapture() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        return;
    }
    readEnd_.reset(fds[0]);
    savedStderr_ = ::dup(STDERR_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
}

StderrCapture::~StderrCapture() {
    if (savedStderr_ >= 0) {
        ::dup2(savedStderr_, STDERR_FILENO);
        ::close(savedStderr_);
    }
}

std::string StderrCapture::text() {
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(readEnd_.get(), chunk, sizeof(chunk));
        if (n <= 0) {
            break;
        }
        text_.append(chunk, static_cast<std::size_t>(n));
    }
    return text_;
}

int countOpenDescriptors() {
    int count = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) {
        return -1;
    }
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    ::closedir(dir);
    return count - 1;  // the directory stream's own descriptor
}

bool readAvailable(int fd, std::string& into, Seconds wait) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(
        &p, 1,
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()));
    if (ready <= 0) {
        return true;
    }
    char chunk[65536];
    const ssize_t n = ::read(fd, chunk, sizeof(chunk));
    if (n < 0) {
        return errno == EINTR || errno == EAGAIN;
    }
    if (n == 0) {
        return false;
    }
    into.append(chunk, static_cast<std::size_t>(n));
    return true;
}

std::optional<std::string> readToEof(int fd, Seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string text;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!readAvailable(fd, text, std::chrono::milliseconds(50))) {
            return text;
        }
    }
    return std::nullopt;
}

bool writeFile(const std::string& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

std::optional<std::string> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::optional<int> decodeWaitStatus(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return std::nullopt;
}

}  // namespace quillfen::testing
