// Starting the daemon under test in namespaces of its own, reading its log, and signing
// client copies with the development PKI and installing them as the client is.
#include "support/daemon_launcher.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>

namespace quillfen::testing {

namespace {

constexpr std::string_view kBinDir = QUILLFEN_BIN_DIR;
constexpr std::string_view kPkiDir = QUILLFEN_PKI_DIR;
constexpr char kStaleSocketPath[] = "/run/quillfen.helper.sock";

void writeProcFile(const char* path, const char* text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        [[maybe_unused]] ssize_t ignored = ::write(fd, text, std::strlen(text));
        ::close(fd);
    }
}

bool sameNamespace(const std::string& ours, const std::string& theirs) {
    struct stat a {};
    struct stat b {};
    return ::stat(ours.c_str(), &a) == 0 && ::stat(theirs.c_str(), &b) == 0 &&
           a.st_ino == b.st_ino && a.st_dev == b.st_dev;
}

// A checkout that lives under /tmp (a CI clone, say) would vanish under the daemon's own
// /tmp, taking the daemon binary and the test tools with it: its top directory is parked
// in the private /run while the new /tmp is mounted, then moved into it.
struct KeptTree {
    std::string path;    // "/tmp/<first component>", empty when nothing is under /tmp
    std::string parked;  // where it waits meanwhile
};

KeptTree keepTreeUnderTmp() {
    KeptTree tree;
    constexpr std::string_view kTmp = "/tmp/";
    if (kBinDir.starts_with(kTmp)) {
        tree.path = std::string(kBinDir.substr(0, kBinDir.find('/', kTmp.size())));
        tree.parked = "/run/.kept-tree";
    }
    return tree;
}

// Everything the child needs, made before the fork: after it only async-signal-safe
// calls run.
struct ChildPlan {
    const LaunchOptions* options = nullptr;
    bool userNamespace = false;
    std::string uidMap;
    std::string gidMap;
    KeptTree kept;
    std::string program;
    std::vector<std::string> words;
    std::vector<std::string> environment;
};

bool makeNamespace(const ChildPlan& plan) {
    if (plan.userNamespace) {
        // Without root, a user namespace grants the mount rights in its own namespace.
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
            return false;
        }
        writeProcFile("/proc/self/setgroups", "deny");
        writeProcFile("/proc/self/uid_map", plan.uidMap.c_str());
        writeProcFile("/proc/self/gid_map", plan.gidMap.c_str());
    } else if (::unshare(CLONE_NEWNS) != 0) {
        return false;
    }
    return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

bool leaveStaleSocketFile() {
    // Bound, then closed: a socket file that nobody listens on any more.
    const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, kStaleSocketPath, sizeof(kStaleSocketPath));
    const bool bound =
        stale >= 0 && ::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(stale);
    return bound;
}

bool mountOwnTmp(const LaunchOptions& options, const KeptTree& kept) {
    // Not nosuid: clients installed there run set-group-ID.
    const unsigned long flags = MS_NODEV;
    const char* data = options.tmpOptions ? options.tmpOptions->c_str() : "mode=1777";
    if (!kept.path.empty() && (::mkdir(kept.parked.c_str(), 0755) != 0 ||
                               ::mount(kept.path.c_str(), kept.parked.c_str(), nullptr,
                                       MS_BIND | MS_REC, nullptr) != 0)) {
        return false;
    }
    if (::mount("tmpfs", "/tmp", "tmpfs", flags, data) != 0) {
        return false;
    }
    if (!kept.path.empty() &&
        (::mkdir(kept.path.c_str(), 0755) != 0 ||
         ::mount(kept.parked.c_str(), kept.path.c_str(), nullptr, MS_MOVE, nullptr) != 0 ||
         ::rmdir(kept.parked.c_str()) != 0)) {
        return false;
    }
    // Read-only last, once the kept tree has moved in.
    return !options.readOnlyTmp || ::mount(nullptr, "/tmp", nullptr,
                                           MS_REMOUNT | MS_BIND | MS_RDONLY | flags, nullptr) == 0;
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

[[noreturn]] void runChild(const ChildPlan& plan, int logFd, char* const* argv, char* const* envp) {
    const LaunchOptions& options = *plan.options;
    if (options.joinNamespace != nullptr) {
        if (!joinNamespace(*options.joinNamespace)) {
            ::_exit(126);
        }
    } else if (!makeNamespace(plan) ||
               // Not nosuid either: installSignedCopy puts set-group-ID clients there.
               (options.privateRun &&
                ::mount("tmpfs", "/run", "tmpfs", MS_NODEV, "mode=0755") != 0)) {
        ::_exit(126);
    }
    if ((options.staleSocketFile && !leaveStaleSocketFile()) ||
        ((options.tmpOptions || options.readOnlyTmp) && !mountOwnTmp(options, plan.kept))) {
        ::_exit(126);
    }
    if (options.beforeExec) {
        options.beforeExec();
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
    if (options.openFileLimit) {
        // Last, once only 0 to 2 are open: the daemon starts with exactly this many free.
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = *options.openFileLimit;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            ::_exit(126);
        }
    }
    ::execve(plan.program.c_str(), argv, envp);
    ::_exit(127);
}

ChildPlan planChild(const LaunchOptions& options) {
    ChildPlan plan;
    plan.options = &options;
    plan.userNamespace = options.userNamespace.value_or(::getuid() != 0);
    plan.uidMap = "0 " + std::to_string(::getuid()) + " 1";
    plan.gidMap = "0 " + std::to_string(::getgid()) + " 1";
    plan.kept = keepTreeUnderTmp();
    const std::string binary =
        options.binary.empty() ? binFile("quillfen-helper-test") : options.binary;
    plan.words = options.wrapper;
    plan.words.push_back(binary);
    plan.program = plan.words.front();
    plan.environment = options.environment;
    return plan;
}

// Whether the process has ended, without reaping it.
bool hasEnded(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
}

}  // namespace

std::vector<char*> argvOf(std::vector<std::string>& words) {
    std::vector<char*> pointers;
    for (std::string& word : words) {
        pointers.push_back(word.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

std::string binFile(std::string_view name) {
    return std::string(kBinDir) + "/" + std::string(name);
}

std::string pkiFile(std::string_view stem, std::string_view extension) {
    return std::string(kPkiDir) + "/" + std::string(stem) + std::string(extension);
}

Daemon::Daemon(Daemon&& other) noexcept
    : pid(std::exchange(other.pid, -1)),
      log(std::move(other.log)),
      logText(std::move(other.logText)),
      exitStatus(other.exitStatus),
      logIsFile(other.logIsFile) {}

Daemon::~Daemon() {
    if (pid > 0 && !exitStatus) {
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
}

Launch launchDaemon(const LaunchOptions& options) {
    Launch launch;
    Daemon& daemon = launch.daemon;
    ChildPlan plan = planChild(options);
    std::vector<char*> argv = argvOf(plan.words);
    std::vector<char*> envp = argvOf(plan.environment);

    UniqueFd logWrite;
    if (options.logFile.empty()) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            launch.failure = std::string("pipe2: ") + std::strerror(errno);
            return launch;
        }
        daemon.log.reset(fds[0]);
        logWrite.reset(fds[1]);
    } else {
        // Truncated before the fork, so an earlier run's start line cannot be mistaken
        // for this one's.
        logWrite.reset(
            ::open(options.logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        daemon.log.reset(::open(options.logFile.c_str(), O_RDONLY | O_CLOEXEC));
        daemon.logIsFile = true;
        if (!logWrite.valid() || !daemon.log.valid()) {
            launch.failure = "open " + options.logFile + ": " + std::strerror(errno);
            return launch;
        }
    }

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // A driver that crashes must not leave its daemon behind; a parent that died
        // before the call has been replaced already.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) {
            ::_exit(126);
        }
        runChild(plan, logWrite.get(), argv.data(), envp.data());
    }
    logWrite.reset();
    if (pid < 0) {
        launch.failure = std::string("fork: ") + std::strerror(errno);
        return launch;
    }
    daemon.pid = pid;
    if (!waitForLog(daemon, kStartLine, Seconds(options.startTimeout))) {
        launch.failure = "the daemon did not announce itself; log so far:\n" + daemon.logText;
    }
    return launch;
}

bool waitForLog(Daemon& daemon, std::string_view needle, Seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool open = true;
    while (daemon.logText.find(needle) == std::string::npos) {
        if (!open || std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        open = readAvailable(daemon.log.get(), daemon.logText, std::chrono::milliseconds(20));
        if (!open && daemon.logIsFile && daemon.pid > 0 && !hasEnded(daemon.pid)) {
            // The end of a file the daemon still writes to: wait for more.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            open = true;
        }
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

DaemonNamespace openNamespace(pid_t pid) {
    DaemonNamespace ns;
    const std::string dir = "/proc/" + std::to_string(pid) + "/ns/";
    ns.mount.reset(::open((dir + "mnt").c_str(), O_RDONLY | O_CLOEXEC));
    if (!sameNamespace("/proc/self/ns/user", dir + "user")) {
        ns.user.reset(::open((dir + "user").c_str(), O_RDONLY | O_CLOEXEC));
    }
    return ns;
}

bool joinNamespace(const DaemonNamespace& ns) {
    return (!ns.user.valid() || ::setns(ns.user.get(), CLONE_NEWUSER) == 0) &&
           ::setns(ns.mount.get(), CLONE_NEWNS) == 0;
}

int runInNamespace(const DaemonNamespace& ns, const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (!joinNamespace(ns)) {
            ::_exit(126);
        }
        ::_exit(body());
    }
    if (pid < 0) {
        return -1;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

// The build tree: bin/'s parent.
std::filesystem::path buildTree() {
    return std::filesystem::path(kBinDir).lexically_normal().parent_path();
}

bool isUnder(const std::filesystem::path& path, const std::filesystem::path& top) {
    return std::mismatch(top.begin(), top.end(), path.begin(), path.end()).first == top.end();
}

// What must hold before a client is installed protected, else why not.
std::optional<std::string> checkInstallPlace(const std::string& destination) {
    // A member of the client's group could trace the client or share its saved ID: the group
    // must have no entry at all, and be nobody's primary group.
    if (const group* entry = ::getgrgid(kClientGroup)) {
        return "gid " + std::to_string(kClientGroup) + " has an entry in the group database (" +
               entry->gr_name + "): the client's group must have no members";
    }
    ::setpwent();
    for (const passwd* user = ::getpwent(); user != nullptr; user = ::getpwent()) {
        if (user->pw_gid == kClientGroup) {
            const std::string name = user->pw_name;
            ::endpwent();
            return "gid " + std::to_string(kClientGroup) + " is the primary group of " + name;
        }
    }
    ::endpwent();
    // Not in the build tree, which whoever builds may rewrite under the client. Lexical only:
    // /proc/PID/root/run resolved as a link would name our own /run.
    const std::filesystem::path directory =
        std::filesystem::absolute(destination).lexically_normal().parent_path();
    if (isUnder(directory, buildTree())) {
        return "cannot install " + destination + " inside the build tree " + buildTree().string();
    }
    struct statvfs mount {};
    if (::statvfs(directory.c_str(), &mount) != 0) {
        return "statvfs " + directory.string() + ": " + std::strerror(errno);
    }
    if ((mount.f_flag & ST_NOSUID) != 0) {
        return "cannot install " + destination +
               " protected: its mount is nosuid, so the kernel would ignore its set-group-ID bit";
    }
    // Other users must reach it (clients run as another user), and nobody else may swap it.
    if (::chmod(directory.c_str(), 0755) != 0) {
        return "chmod 0755 " + directory.string() + ": " + std::strerror(errno);
    }
    return std::nullopt;
}

std::optional<std::string> copyWithPadding(const std::string& binary,
                                           const std::string& destination, std::uint64_t padding) {
    std::error_code error;
    std::filesystem::copy_file(binary, destination,
                               std::filesystem::copy_options::overwrite_existing, error);
    if (!error && padding > 0) {
        const std::uintmax_t size = std::filesystem::file_size(destination, error);
        if (!error) {
            std::filesystem::resize_file(destination, size + padding, error);
        }
    }
    if (error) {
        return "copy " + binary + " to " + destination + ": " + error.message();
    }
    // Other users must reach it too (clients run as another user).
    ::chmod(destination.c_str(), 0755);
    return std::nullopt;
}

std::optional<std::string> runSigner(const std::string& destination, const Identity& identity) {
    const std::string codesign = binFile("quillfen-codesign");
    std::vector<std::string> words{codesign,       "sign",
                                   "--identifier", std::string(identity.identifier),
                                   "--key",        pkiFile(identity.leaf, ".key"),
                                   "--cert",       pkiFile(identity.leaf, ".pem"),
                                   "--chain",      pkiFile(identity.intermediate, ".pem"),
                                   destination};
    std::vector<char*> argv = argvOf(words);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return std::string("pipe2: ") + std::strerror(errno);
    }
    UniqueFd readEnd(fds[0]);
    UniqueFd writeEnd(fds[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDERR_FILENO);
    pid_t pid = -1;
    const int spawned =
        ::posix_spawn(&pid, codesign.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    writeEnd.reset();
    if (spawned != 0) {
        return "spawn " + codesign + ": " + std::strerror(spawned);
    }
    const std::string output = readToEof(readEnd.get(), Seconds(60)).value_or("<no end of output>");
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return "signing " + destination + " with " + std::string(identity.leaf) +
               " failed (status " + std::to_string(status) + "):\n" + output;
    }
    return std::nullopt;
}

// Signed (or not), then root:kClientGroup, then 02755: chown clears the set-group-ID bit and
// signing writes a new inode, so any other order loses the protection.
std::optional<std::string> protect(const std::string& path,
                                   const std::optional<Identity>& identity) {
    if (identity) {
        if (std::optional<std::string> failure = runSigner(path, *identity)) {
            return failure;
        }
    }
    if (::chown(path.c_str(), 0, kClientGroup) != 0) {
        return "chown root:" + std::to_string(kClientGroup) + " " + path + ": " +
               std::strerror(errno);
    }
    if (::chmod(path.c_str(), 02755) != 0) {
        return "chmod 02755 " + path + ": " + std::strerror(errno);
    }
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || status.st_uid != 0 || status.st_gid != kClientGroup ||
        (status.st_mode & 07777) != 02755) {
        return path + " is not root:" + std::to_string(kClientGroup) + " 02755 once installed";
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> signCopy(const std::string& binary, const std::string& destination,
                                    const Identity& identity, std::uint64_t padding) {
    if (std::optional<std::string> failure = copyWithPadding(binary, destination, padding)) {
        return failure;
    }
    return runSigner(destination, identity);
}

std::optional<std::string> installProtectedCopy(const std::string& binary,
                                                const std::string& destination,
                                                const std::optional<Identity>& identity,
                                                std::uint64_t padding) {
    if (std::optional<std::string> failure = checkInstallPlace(destination)) {
        return failure;
    }
    // Made beside the destination and renamed over it once protected: a new inode each time,
    // signed or not, and never a half-installed client under the destination's name.
    const std::string staged = destination + ".installing";
    std::optional<std::string> failure = copyWithPadding(binary, staged, padding);
    if (!failure) {
        failure = protect(staged, identity);
    }
    if (!failure && ::rename(staged.c_str(), destination.c_str()) != 0) {
        failure = "rename " + staged + " to " + destination + ": " + std::strerror(errno);
    }
    if (failure) {
        ::unlink(staged.c_str());
    }
    return failure;
}

}  // namespace quillfen::testing
