// The benchmark's processes: the daemon in a private mount namespace, the plain server,
// signed client copies, and the clients run inside the daemon's namespace.
#include "perf_harness.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "caller/caller_check.h"
#include "daemon/constants.h"

extern char** environ;

namespace quillfen::bench {

namespace {

constexpr char kStartLineTail[] = "contrôle de l'appelant actif";
constexpr char kValgrind[] = "/usr/bin/valgrind";
constexpr char kToolEnvironment[] = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";

std::vector<char*> makeArgv(std::vector<std::string>& words) {
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    return argv;
}

std::string readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void killAndReap(pid_t* pid) {
    if (*pid > 0) {
        ::kill(*pid, SIGKILL);
        int status = 0;
        ::waitpid(*pid, &status, 0);
        *pid = -1;
    }
}

// Runs in the forked child: a mount namespace of its own with a fresh /run, so the
// daemon's socket never touches the host's.
[[noreturn]] void execDaemon(const std::string& daemonBinary, const std::string& logPath,
                             const std::string& callgrindOut) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
        ::_exit(126);
    }
    const int devNull = ::open("/dev/null", O_RDWR);
    // A file, not a pipe: thousands of exec log lines must never block the daemon.
    const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(devNull, STDIN_FILENO);
    ::dup2(devNull, STDOUT_FILENO);
    ::dup2(log, STDERR_FILENO);
    ::close_range(3, ~0U, 0);
    std::vector<std::string> words;
    std::vector<std::string> environment;
    std::string program = daemonBinary;
    if (!callgrindOut.empty()) {
        program = kValgrind;
        words = {kValgrind, "--tool=callgrind", "--callgrind-out-file=" + callgrindOut,
                 "--log-file=" + callgrindOut + ".log"};
        const std::string binDir = daemonBinary.substr(0, daemonBinary.rfind('/'));
        environment.push_back("LD_PRELOAD=" + binDir + "/quillfen-bench-valgrind-shim.so");
    }
    words.push_back(daemonBinary);
    std::vector<char*> argv = makeArgv(words);
    std::vector<char*> envp = makeArgv(environment);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
}

}  // namespace

std::int64_t nowNanoseconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

WorkDir::WorkDir() {
    char name[] = "/tmp/quillfen-bench.XXXXXX";
    if (::mkdtemp(name) != nullptr) {
        path = name;
        ::chmod(name, 0755);
    }
}

WorkDir::~WorkDir() {
    if (!path.empty()) {
        std::error_code error;
        std::filesystem::remove_all(path, error);
    }
}

DaemonRun::~DaemonRun() {
    killAndReap(&pid);
}

bool startDaemon(const std::string& daemonBinary, const std::string& logPath,
                 const std::string& callgrindOut, DaemonRun* daemon) {
    daemon->logPath = logPath;
    // Gone before the fork, so an earlier run's start line cannot be mistaken for this one's.
    ::unlink(logPath.c_str());
    const pid_t pid = ::fork();
    if (pid < 0) {
        return false;
    }
    if (pid == 0) {
        execDaemon(daemonBinary, logPath, callgrindOut);
    }
    daemon->pid = pid;
    // Under valgrind the start takes seconds.
    const std::int64_t deadline = nowNanoseconds() + 60LL * 1000000000;
    while (nowNanoseconds() < deadline) {
        if (readWholeFile(logPath).find(kStartLineTail) != std::string::npos) {
            return true;
        }
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            daemon->pid = -1;
            return false;
        }
        ::usleep(10000);
    }
    return false;
}

bool waitForDaemonExit(DaemonRun* daemon, int seconds) {
    const std::int64_t deadline = nowNanoseconds() + seconds * 1000000000LL;
    while (nowNanoseconds() < deadline) {
        int status = 0;
        if (::waitpid(daemon->pid, &status, WNOHANG) == daemon->pid) {
            daemon->pid = -1;
            return true;
        }
        ::usleep(20000);
    }
    return false;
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
    // The same shape as the daemon's loop: one connection at a time, one line in, one
    // line out, close.
    ::signal(SIGPIPE, SIG_IGN);
    std::optional<platform::RequirementRef> requirement;
    int durations = -1;
    if (checkCaller) {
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
            authorized = isAuthorizedClient(fd, **requirement);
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

bool signCopy(const std::string& codesign, const std::string& pkiDir, const std::string& binary,
              const std::string& path) {
    std::error_code error;
    std::filesystem::copy_file(binary, path, std::filesystem::copy_options::overwrite_existing,
                               error);
    if (error) {
        std::fprintf(stderr, "copy %s: %s\n", binary.c_str(), error.message().c_str());
        return false;
    }
    ::chmod(path.c_str(), 0755);
    const double spawned =
        spawnPlain({codesign, "sign", "--identifier", "quillfen", "--key", pkiDir + "/leaf.key",
                    "--cert", pkiDir + "/leaf.pem", "--chain", pkiDir + "/intermediate.pem", path});
    if (spawned < 0) {
        std::fprintf(stderr, "signing %s failed\n", path.c_str());
        return false;
    }
    return true;
}

std::optional<std::vector<double>> runClient(pid_t daemonPid, const std::string& client,
                                             const std::string& socketPath, int count,
                                             const std::string& line, const std::string& expected,
                                             const std::string& scratchPath) {
    const std::string nsPath = "/proc/" + std::to_string(daemonPid) + "/ns/mnt";
    std::vector<std::string> words{client, socketPath, std::to_string(count), line, expected};
    std::vector<char*> argv = makeArgv(words);
    const std::string errPath = scratchPath + ".err";
    const pid_t pid = ::fork();
    if (pid < 0) {
        return std::nullopt;
    }
    if (pid == 0) {
        // Joins the daemon's namespace the way the client application shares the
        // daemon's host: it reaches the socket at the daemon's own path.
        const int ns = ::open(nsPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || ::setns(ns, CLONE_NEWNS) != 0) {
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
                     readWholeFile(errPath).c_str());
        return std::nullopt;
    }
    std::vector<double> durations;
    std::istringstream lines(readWholeFile(scratchPath));
    for (double value = 0; lines >> value;) {
        durations.push_back(value);
    }
    if (static_cast<int>(durations.size()) != count) {
        return std::nullopt;
    }
    return durations;
}

namespace {

// posix_spawn + waitpid with the daemon's file actions onto outFd and errFd; the exit
// status, or -1 when the spawn failed.
int spawnOnto(const std::vector<std::string>& argvWords, int outFd, int errFd) {
    std::vector<std::string> words = argvWords;
    std::vector<char*> argv = makeArgv(words);
    std::string environment = kToolEnvironment;
    char* envp[] = {environment.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errFd, STDERR_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp);
    int status = 0;
    if (spawned == 0) {
        ::waitpid(pid, &status, 0);
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0 || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

}  // namespace

int makeCaptureFile() {
    char name[] = "/tmp/QuillfenBench.XXXXXX";
    const int fd = ::mkostemp(name, O_CLOEXEC);
    if (fd >= 0) {
        ::unlink(name);
    }
    return fd;
}

bool runInto(const std::vector<std::string>& argv, int outFd, int errFd) {
    return spawnOnto(argv, outFd, errFd) == 0;
}

double spawnLikeDaemon(const std::vector<std::string>& argv) {
    const std::int64_t start = nowNanoseconds();
    const int outFd = makeCaptureFile();
    const int errFd = makeCaptureFile();
    const int status = outFd >= 0 && errFd >= 0 ? spawnOnto(argv, outFd, errFd) : -1;
    ::close(outFd);
    ::close(errFd);
    const std::int64_t end = nowNanoseconds();
    return status == 0 ? static_cast<double>(end - start) : -1;
}

double spawnPlain(const std::vector<std::string>& argvWords) {
    std::vector<std::string> words = argvWords;
    std::vector<char*> argv = makeArgv(words);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const std::int64_t start = nowNanoseconds();
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    int status = 0;
    if (spawned == 0) {
        ::waitpid(pid, &status, 0);
    }
    const std::int64_t end = nowNanoseconds();
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return -1;
    }
    return static_cast<double>(end - start);
}

long readStatusKib(pid_t pid, const std::string& field) {
    std::istringstream lines(readWholeFile("/proc/" + std::to_string(pid) + "/status"));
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
