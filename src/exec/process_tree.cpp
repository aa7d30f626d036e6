// Walking the daemon's descendants through /proc/<pid>/task/<tid>/children (Linux 4.2,
// CONFIG_PROC_CHILDREN), killing the ones a tool started, and reaping inherited children.
#include "exec/process_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "util/unique_fd.h"

namespace quillfen {

namespace {

// How long a walk waits for a killed process to end before it looks again.
constexpr useconds_t kDyingPauseMicroseconds = 1000;

struct ProcessStat {
    char state = '?';
    pid_t parent = 0;
    std::uint64_t startTime = 0;
};

std::optional<std::string> readSmallFile(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        return std::nullopt;
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof(buffer));
        if (n < 0) {
            return std::nullopt;
        }
        if (n == 0) {
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

// The fields after the command name, which may itself hold spaces and parentheses: the
// state (field 3), the parent (4) and the start time (22).
std::optional<ProcessStat> readProcessStat(pid_t pid) {
    const std::optional<std::string> text = readSmallFile("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t nameEnd = text ? text->rfind(')') : std::string::npos;
    if (nameEnd == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream fields(text->substr(nameEnd + 1));
    ProcessStat stat;
    fields >> stat.state >> stat.parent;
    std::string skipped;
    for (int field = 5; field < 22; ++field) {
        fields >> skipped;
    }
    fields >> stat.startTime;
    if (!fields) {
        return std::nullopt;
    }
    return stat;
}

// A child is listed under the thread that forked it, so every thread's list counts.
std::vector<pid_t> childrenOf(pid_t pid) {
    std::vector<pid_t> children;
    const std::string taskDir = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(taskDir.c_str());
    if (dir == nullptr) {
        return children;
    }
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        const std::optional<std::string> list =
            readSmallFile(taskDir + "/" + entry->d_name + "/children");
        std::istringstream words(list.value_or(""));
        pid_t child = 0;
        while (words >> child) {
            children.push_back(child);
        }
    }
    ::closedir(dir);
    return children;
}

int sendSignal(const UniqueFd& pidFd, pid_t pid, int signalNumber) {
    if (pidFd.valid()) {
        return static_cast<int>(
            ::syscall(SYS_pidfd_send_signal, pidFd.get(), signalNumber, nullptr, 0));
    }
    return ::kill(pid, signalNumber);
}

}  // namespace

std::vector<ProcessIdentity> listDescendants() {
    std::vector<ProcessIdentity> found;
    std::vector<pid_t> parents{::getpid()};
    while (!parents.empty()) {
        const pid_t parent = parents.back();
        parents.pop_back();
        for (const pid_t pid : childrenOf(parent)) {
            if (const std::optional<ProcessStat> stat = readProcessStat(pid)) {
                found.push_back({pid, stat->startTime});
                parents.push_back(pid);
            }
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

void killDescendantsExcept(const std::vector<ProcessIdentity>& earlier,
                           std::chrono::steady_clock::time_point deadline) {
    // A killed process hands its children to the daemon only as it exits, which may come
    // after a walk has read the daemon's own list: so walk again while any process that was
    // killed has not yet become a zombie, and once more after each one that has (its children
    // are re-parented by then). A process stuck in the kernel bounds this by the deadline.
    std::set<ProcessIdentity> signalled;
    std::set<ProcessIdentity> zombies;
    for (bool again = true; again && std::chrono::steady_clock::now() < deadline;) {
        again = false;
        bool dying = false;
        std::vector<pid_t> parents{::getpid()};
        while (!parents.empty()) {
            const pid_t parent = parents.back();
            parents.pop_back();
            for (const pid_t pid : childrenOf(parent)) {
                // The pidfd pins the instance: if it is still alive after its stat has been
                // read, that stat was its own, and the signal cannot reach a process that
                // took over the pid meanwhile (pidfds need Linux 5.3; without one, a pid
                // freed and reused between the read and the kill would be hit).
                UniqueFd pidFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
                const bool gone = !pidFd.valid() && errno == ESRCH;
                const std::optional<ProcessStat> stat = readProcessStat(pid);
                if (gone || !stat || sendSignal(pidFd, pid, 0) != 0 || stat->parent != parent) {
                    // Ended or re-parented while walking: what it left is found next time.
                    again = true;
                    continue;
                }
                const ProcessIdentity identity{pid, stat->startTime};
                if (std::binary_search(earlier.begin(), earlier.end(), identity)) {
                    continue;
                }
                if (stat->state == 'Z') {
                    again = zombies.insert(identity).second || again;
                } else if (signalled.insert(identity).second) {
                    sendSignal(pidFd, pid, SIGKILL);
                    again = true;
                } else {
                    dying = true;
                }
                parents.push_back(pid);
            }
        }
        if (dying) {
            // Killed, not yet ended: give it a moment rather than spin.
            ::usleep(kDyingPauseMicroseconds);
            again = true;
        }
    }
}

void reapInheritedChildren(pid_t keep) {
    for (;;) {
        // WNOWAIT looks without reaping, so `keep` is left for the caller's own waitpid.
        siginfo_t info{};
        if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0 ||
            info.si_pid == keep) {
            return;
        }
        if (::waitpid(info.si_pid, nullptr, WNOHANG) != info.si_pid) {
            return;
        }
    }
}

}  // namespace quillfen
