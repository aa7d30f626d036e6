// Starting the daemon under test in a private mount namespace and reading its log.
#include "support/daemon_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <thread>
#include <utility>

namespace quillfen::testing {

namespace {

constexpr const char* kDaemonBinary = QUILLFEN_BIN_DIR "/quillfen-helper-test";

void writeProcFile(const char* path, const char* text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        [[maybe_unused]] ssize_t ignored = ::write(fd, text, std::strlen(text));
        ::close(fd);
    }
}

// Linux 6.5 and later; glibc 2.36 headers predate it.
constexpr unsigned kSoPeerPidfd = 77;

// getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, ...) fails with ENOPROTOOPT; all else is allowed.
bool refusePeerPidfd() {
    constexpr unsigned kArgLow = offsetof(seccomp_data, args);  // little endian: low half first
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 7),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_getsockopt, 0, 5),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArgLow + 1 * sizeof(std::uint64_t)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SOL_SOCKET, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArgLow + 2 * sizeof(std::uint64_t)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kSoPeerPidfd, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOPROTOOPT),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Makes the caller's next child the first process of a new pid namespace, and waits in the
// caller for that child, which returns; the caller ends with its status.
void enterPidNamespace() {
    if (::unshare(CLONE_NEWPID) != 0) {
        ::_exit(126);
    }
    const pid_t first = ::fork();
    if (first < 0) {
        ::_exit(126);
    }
    if (first == 0) {
        // Killed with the parent the test owns; and its /proc shows the namespace's pids.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
            ::_exit(126);
        }
        return;
    }
    ::close_range(3, ~0U, 0);
    int status = 0;
    while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

// Runs in the forked child: only async-signal-safe calls until exec.
[[noreturn]] void execDaemon(int logFd, const DaemonOptions& options, const char* uidMap,
                             const char* gidMap) {
    if (::getuid() != 0) {
        // Without root, a user namespace grants the mount rights in its own namespace.
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
            ::_exit(126);
        }
        writeProcFile("/proc/self/setgroups", "deny");
        writeProcFile("/proc/self/uid_map", uidMap);
        writeProcFile("/proc/self/gid_map", gidMap);
    } else if (::unshare(CLONE_NEWNS) != 0) {
        ::_exit(126);
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
        ::_exit(126);
    }
    if (options.staleSocketFile) {
        // Bound, then closed: a socket file that nobody listens on any more.
        const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, "/run/quillfen.helper.sock");
        if (stale < 0 ||
            ::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            ::_exit(126);
        }
        ::close(stale);
    }
    if (options.privatePidNamespace) {
        enterPidNamespace();
    }
    if (options.withoutPeerPidfd && !refusePeerPidfd()) {
        ::_exit(126);
    }
    const int devNull = ::open("/dev/null", O_RDWR);
    ::dup2(devNull, STDIN_FILENO);
    ::dup2(devNull, STDOUT_FILENO);
    ::dup2(logFd, STDERR_FILENO);
    ::close_range(3, ~0U, 0);
    char* const argv[] = {const_cast<char*>(kDaemonBinary), nullptr};
    char* const envp[] = {nullptr};
    ::execve(kDaemonBinary, argv, envp);
    ::_exit(127);
}

}  // namespace

Daemon::Daemon(Daemon&& other) noexcept
    : pid(std::exchange(other.pid, -1)),
      log(std::move(other.log)),
      logText(std::move(other.logText)),
      exitStatus(other.exitStatus) {}

Daemon::~Daemon() {
    if (pid > 0 && !exitStatus) {
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
}

Daemon startDaemon(const DaemonOptions& options) {
    Daemon daemon;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2: " << std::strerror(errno);
        return daemon;
    }
    const std::string uidMap = "0 " + std::to_string(::getuid()) + " 1";
    const std::string gidMap = "0 " + std::to_string(::getgid()) + " 1";
    const pid_t pid = ::fork();
    if (pid == 0) {
        // A test that crashes must not leave its daemon behind.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        execDaemon(fds[1], options, uidMap.c_str(), gidMap.c_str());
    }
    ::close(fds[1]);
    daemon.log.reset(fds[0]);
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return daemon;
    }
    daemon.pid = pid;
    if (!waitForLog(daemon, kStartLine)) {
        ADD_FAILURE() << "the daemon did not announce itself; log so far:\n" << daemon.logText;
    }
    return daemon;
}

bool waitForLog(Daemon& daemon, std::string_view needle, Seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool open = true;
    while (daemon.logText.find(needle) == std::string::npos) {
        if (!open || std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        open = readAvailable(daemon.log.get(), daemon.logText, std::chrono::milliseconds(20));
    }
    return true;
}

const std::string& currentLog(Daemon& daemon) {
    pollfd p{daemon.log.get(), POLLIN, 0};
    while (::poll(&p, 1, 0) > 0 && readAvailable(daemon.log.get(), daemon.logText, Seconds(0))) {
    }
    return daemon.logText;
}

std::optional<int> waitForExit(Daemon& daemon, Seconds timeout) {
    if (daemon.exitStatus) {
        return daemon.exitStatus;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(daemon.pid, &status, WNOHANG);
        if (done == daemon.pid) {
            daemon.exitStatus = decodeWaitStatus(status);
            return daemon.exitStatus;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string socketPathFromOutside(const Daemon& daemon) {
    return "/proc/" + std::to_string(daemon.pid) + "/root/run/quillfen.helper.sock";
}

UniqueFd connectRaw(const Daemon& daemon) {
    const std::string path = socketPathFromOutside(daemon);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        ADD_FAILURE() << "connect " << path << ": " << std::strerror(errno);
        return UniqueFd();
    }
    return fd;
}

std::string callerCheckLines(const std::string& log) {
    std::istringstream lines(log);
    std::string line;
    std::string found;
    while (std::getline(lines, line)) {
        if (line.find("appelant refusé") != std::string::npos ||
            line.find("jeton d'audit indisponible") != std::string::npos) {
            found += line + "\n";
        }
    }
    return found;
}

}  // namespace quillfen::testing
