// Walking the daemon's descendants through /proc/<pid>/task/<tid>/children (Linux 4.2,
// CONFIG_PROC_CHILDREN), killing the ones a tool started, and reaping inherited children.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <set>
#include <string>

#include "platform/linux/proc_files.h"
#include "platform/linux/syscalls.h"
#include "platform/process_control.h"
#include "util/unique_fd.h"

namespace quillfen::platform {

namespace {

// How long a walk waits for a killed process to end before it looks again.
constexpr useconds_t kDyingPauseMicroseconds = 1000;
// A stat line is a few hundred bytes; a children list holds a pid and a space per child.
constexpr std::size_t kMaxStatBytes = 4096;
constexpr std::size_t kMaxChildrenListBytes = 1024 * 1024;

struct ProcessStat {
    char state = '?';
    pid_t parent = 0;
    std::uint64_t startTime = 0;
};

// The state (field 3), the parent (4) and the start time (22).
std::optional<ProcessStat> readProcessStat(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const std::optional<std::string> text =
        readProcText(AT_FDCWD, path.c_str(), kMaxStatBytes, FileEnd::shortRead).value;
    if (!text) {
        return std::nullopt;
    }
    const std::optional<std::string_view> state = statField(*text, 3);
    const std::optional<std::string_view> parentField = statField(*text, 4);
    const std::optional<pid_t> parent =
        parentField ? parseNumber<pid_t>(*parentField) : std::nullopt;
    const std::optional<std::uint64_t> startTime = parseStartTime(*text);
    if (!state || state->size() != 1 || !parent || !startTime) {
        return std::nullopt;
    }
    return ProcessStat{state->front(), *parent, *startTime};
}

// A child is listed under the thread that forked it, so every thread's list counts.
std::vector<pid_t> childrenOf(pid_t pid) {
    std::vector<pid_t> children;
    const std::string taskPath = "/proc/" + std::to_string(pid) + "/task";
    const UniqueFd tasks(::open(taskPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!tasks.valid()) {
        return children;
    }
    forEachEntry(tasks.get(), [&](const char* tid) {
        const std::string path = std::string(tid) + "/children";
        const std::string list =
            readProcText(tasks.get(), path.c_str(), kMaxChildrenListBytes, FileEnd::emptyRead)
                .value.value_or("");
        // Pids, each followed by a space.
        for (std::string_view rest = list; !rest.empty();) {
            const std::size_t end = std::min(rest.find_first_of(" \n"), rest.size());
            if (end > 0) {
                const std::optional<pid_t> child = parseNumber<pid_t>(rest.substr(0, end));
                if (!child) {
                    break;
                }
                children.push_back(*child);
            }
            rest.remove_prefix(std::min(end + 1, rest.size()));
        }
        return true;
    });
    return children;
}

int sendSignal(const UniqueFd& pidFd, pid_t pid, int signalNumber) {
    if (pidFd.valid()) {
        return pidfdSendSignal(pidFd.get(), signalNumber);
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
                const int opened = pidfdOpen(pid);
                const bool gone = opened < 0 && errno == ESRCH;
                UniqueFd pidFd(opened);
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

}  // namespace quillfen::platform
