// The benchmark's own processes: the plain server, and the clients run inside the daemon's
// namespace.
#include "perf_harness.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "base/constants.h"
#include "caller/caller_check.h"
#include "platform/linux/verification_caches.h"
#include "support/daemon_launcher.h"

extern char** environ;

namespace quillfen::bench {

namespace {

void killAndReap(pid_t* pid) {
    if (*pid > 0) {
        ::kill(*pid, SIGKILL);
        int status = 0;
        ::waitpid(*pid, &status, 0);
        *pid = -1;
    }
}

}  // namespace

std::int64_t nowNanoseconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

PlainServer::~PlainServer() {
    killAndReap(&pid);
    if (!socketPath.empty()) {
        ::unlink(socketPath.c_str());
    }
}

namespace {

// Binds and listens at socketPath, then forks the child that serves; in the parent the
// child's pid, or -1.
pid_t forkServer(const std::string& socketPath, const std::string& durationsPath,
                 bool checkCaller) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof(address.sun_path)) {
        return -1;
    }
    std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::unlink(socketPath.c_str());
    if (listener < 0 ||
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::chmod(socketPath.c_str(), 0666) != 0 || ::listen(listener, 5) != 0) {
        if (listener >= 0) {
            ::close(listener);
        }
        return -1;
    }
    const pid_t pid = ::fork();
    if (pid != 0) {
        ::close(listener);
        return pid;
    }
    // Gone with the driver, as the daemon is.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The same shape as the daemon's loop: one connection at a time, one line in, one
    // line out, close.
    ::signal(SIGPIPE, SIG_IGN);
    std::optional<platform::RequirementRef> requirement;
    // As the daemon keeps them, so that repeated connections cost what they cost there.
    platform::VerificationCachesRef caches;
    int durations = -1;
    if (checkCaller) {
        caches = platform::makeVerificationCaches();
        requirement = makeClientRequirement(kClientRequirementText);
        durations = ::open(durationsPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
        if (!requirement || !*requirement || durations < 0) {
            ::_exit(1);
        }
    }
    static const char kReply[] = "PONG uid=0\n";
    static const char kRefused[] = "ERROR unauthorized\n";
    char buffer[4096];
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        bool authorized = true;
        if (checkCaller) {
            const std::int64_t start = nowNanoseconds();
            authorized = isAuthorizedClient(fd, **requirement, caches.get());
            const std::string line = std::to_string(nowNanoseconds() - start) + "\n";
            [[maybe_unused]] ssize_t written = ::write(durations, line.data(), line.size());
        }
        if (authorized) {
            for (;;) {
                const ssize_t n = ::read(fd, buffer, sizeof(buffer));
                if (n <= 0 || std::memchr(buffer, '\n', static_cast<std::size_t>(n)) != nullptr) {
                    break;
                }
            }
        }
        const char* reply = authorized ? kReply : kRefused;
        [[maybe_unused]] ssize_t written = ::write(fd, reply, std::strlen(reply));
        ::close(fd);
        if (checkCaller) {
            platform::tidyVerificationCaches(caches.get());
        }
    }
}

}  // namespace

bool startPlainServer(const std::string& socketPath, PlainServer* server) {
    server->socketPath = socketPath;
    server->pid = forkServer(socketPath, "", false);
    return server->pid > 0;
}

bool startCheckingServer(const std::string& socketPath, const std::string& durationsPath,
                         PlainServer* server) {
    server->socketPath = socketPath;
    server->pid = forkServer(socketPath, durationsPath, true);
    return server->pid > 0;
}

std::optional<std::vector<double>> runClient(pid_t daemonPid, const std::string& client,
                                             const std::string& socketPath, int count,
                                             const std::string& line, const std::string& expected,
                                             const std::string& scratchPath) {
    const testing::DaemonNamespace ns = testing::openNamespace(daemonPid);
    std::vector<std::string> words{client, socketPath, std::to_string(count), line, expected};
    std::vector<char*> argv = testing::argvOf(words);
    const std::string errPath = scratchPath + ".err";
    const pid_t pid = ns.mount.valid() ? ::fork() : -1;
    if (pid < 0) {
        return std::nullopt;
    }
    if (pid == 0) {
        // Joins the daemon's namespace the way the client application shares the
        // daemon's host: it reaches the socket at the daemon's own path.
        if (!testing::joinNamespace(ns)) {
            ::_exit(126);
        }
        const int out = ::open(scratchPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        ::close_range(3, ~0U, 0);
        ::execve(client.c_str(), argv.data(), environ);
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "client %s failed (status %d): %s\n", client.c_str(), status,
                     testing::readFile(errPath).value_or("").c_str());
        return std::nullopt;
    }
    std::vector<double> durations;
    std::istringstream lines(testing::readFile(scratchPath).value_or(""));
    for (double value = 0; lines >> value;) {
        durations.push_back(value);
    }
    if (static_cast<int>(durations.size()) != count) {
        return std::nullopt;
    }
    return durations;
}

int highestAllowedCpu() {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (::sched_getaffinity(0, sizeof(mask), &mask) != 0) {
        return -1;
    }
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu) {
        if (CPU_ISSET(cpu, &mask)) {
            return cpu;
        }
    }
    return -1;
}

bool pinThreads(pid_t pid, int cpu, SavedMasks* saved) {
    if (cpu < 0 || cpu >= CPU_SETSIZE) {
        return false;
    }
    // sched_setaffinity takes one thread: a process's mask is that of each of its threads.
    std::vector<pid_t> threads;
    if (pid == 0) {
        threads.push_back(0);
    } else if (DIR* tasks = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
        while (const dirent* entry = ::readdir(tasks)) {
            if (entry->d_name[0] != '.') {
                threads.push_back(static_cast<pid_t>(std::atoi(entry->d_name)));
            }
        }
        ::closedir(tasks);
    }
    if (threads.empty()) {
        return false;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    bool pinned = true;
    for (const pid_t thread : threads) {
        cpu_set_t before;
        CPU_ZERO(&before);
        if (::sched_getaffinity(thread, sizeof(before), &before) != 0) {
            // A thread that ended in between needs no pin.
            pinned = pinned && errno == ESRCH;
            continue;
        }
        if (::sched_setaffinity(thread, sizeof(one), &one) != 0) {
            pinned = pinned && errno == ESRCH;
            continue;
        }
        saved->threads.emplace_back(thread, before);
    }
    return pinned;
}

void restoreMasks(SavedMasks* saved) {
    // Last pinned first, so that a thread pinned twice gets its first mask back.
    for (auto entry = saved->threads.rbegin(); entry != saved->threads.rend(); ++entry) {
        ::sched_setaffinity(entry->first, sizeof(entry->second), &entry->second);
    }
    saved->threads.clear();
}

long readStatusKib(pid_t pid, const std::string& field) {
    std::istringstream lines(
        testing::readFile("/proc/" + std::to_string(pid) + "/status").value_or(""));
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(field + ":", 0) == 0) {
            return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
        }
    }
    return -1;
}

bool resetPeakRss(pid_t pid) {
    std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
    out << "5";
    return static_cast<bool>(out.flush());
}

}  // namespace quillfen::bench
