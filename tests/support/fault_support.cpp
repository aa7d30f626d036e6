// Fault set-ups around the real daemon: limits and mounts applied in its child before exec,
// namespaces held across a restart, and /proc probes of the running daemon.
#include "support/fault_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "support/signed_client.h"

namespace quillfen::testing {

namespace {

constexpr const char* kDaemonBinary = QUILLFEN_BIN_DIR "/quillfen-helper-test";
constexpr const char* kCodesign = QUILLFEN_BIN_DIR "/quillfen-codesign";
constexpr std::string_view kPkiDir = QUILLFEN_PKI_DIR;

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

// Runs in the forked child: only async-signal-safe calls until exec.
[[noreturn]] void execDaemon(int logFd, std::optional<rlim_t> openFileLimit, char* const* envp) {
    const int devNull = ::open("/dev/null", O_RDWR);
    ::dup2(devNull, STDIN_FILENO);
    ::dup2(devNull, STDOUT_FILENO);
    ::dup2(logFd, STDERR_FILENO);
    ::close_range(3, ~0U, 0);
    if (openFileLimit) {
        // Last, once only 0 to 2 are open: the daemon starts with exactly this many free.
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = *openFileLimit;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            ::_exit(126);
        }
    }
    char* const argv[] = {const_cast<char*>(kDaemonBinary), nullptr};
    ::execve(kDaemonBinary, argv, envp);
    ::_exit(127);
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
    const std::string_view bin = QUILLFEN_BIN_DIR;
    constexpr std::string_view kTmp = "/tmp/";
    if (bin.starts_with(kTmp)) {
        tree.path = std::string(bin.substr(0, bin.find('/', kTmp.size())));
        tree.parked = "/run/.kept-tree";
    }
    return tree;
}

[[noreturn]] void setUpAndExecDaemon(int logFd, const FaultOptions& options, const char* uidMap,
                                     const char* gidMap, const KeptTree& kept, char* const* envp) {
    if (::getuid() != 0) {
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
    if (options.tmpOptions || options.readOnlyTmp) {
        const unsigned long flags = MS_NOSUID | MS_NODEV | (options.readOnlyTmp ? MS_RDONLY : 0);
        const char* data = options.tmpOptions ? options.tmpOptions->c_str() : "mode=1777";
        if (!kept.path.empty() && (::mkdir(kept.parked.c_str(), 0755) != 0 ||
                                   ::mount(kept.path.c_str(), kept.parked.c_str(), nullptr,
                                           MS_BIND | MS_REC, nullptr) != 0)) {
            ::_exit(126);
        }
        if (::mount("tmpfs", "/tmp", "tmpfs", flags & ~MS_RDONLY, data) != 0) {
            ::_exit(126);
        }
        if (!kept.path.empty() &&
            (::mkdir(kept.path.c_str(), 0755) != 0 ||
             ::mount(kept.parked.c_str(), kept.path.c_str(), nullptr, MS_MOVE, nullptr) != 0 ||
             ::rmdir(kept.parked.c_str()) != 0)) {
            ::_exit(126);
        }
        if ((flags & MS_RDONLY) != 0 &&
            ::mount(nullptr, "/tmp", nullptr, MS_REMOUNT | MS_BIND | flags, nullptr) != 0) {
            ::_exit(126);
        }
    }
    if (options.beforeExec) {
        options.beforeExec();
    }
    execDaemon(logFd, options.openFileLimit, envp);
}

// Forks `child` with the log pipe and waits for the start line.
Daemon launch(const std::function<void(int logFd)>& child) {
    Daemon daemon;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2: " << std::strerror(errno);
        return daemon;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        // A test that crashes must not leave its daemon behind.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        child(fds[1]);
        ::_exit(127);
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

std::string pkiFile(std::string_view stem, std::string_view extension) {
    return std::string(kPkiDir) + "/" + std::string(stem) + std::string(extension);
}

// Runs quillfen-codesign with its combined output in `output`; true when it succeeded.
bool runCodesign(std::vector<std::string> words, std::string* output) {
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return false;
    }
    UniqueFd readEnd(fds[0]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, kCodesign, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
        *output = std::strerror(spawned);
        return false;
    }
    *output = readToEof(readEnd.get(), Seconds(60)).value_or("<no end of output>");
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

Daemon startFaultDaemon(const FaultOptions& options) {
    const std::string uidMap = "0 " + std::to_string(::getuid()) + " 1";
    const std::string gidMap = "0 " + std::to_string(::getgid()) + " 1";
    const KeptTree kept = keepTreeUnderTmp();
    std::vector<std::string> environment = options.environment;
    std::vector<char*> envp;
    for (std::string& variable : environment) {
        envp.push_back(variable.data());
    }
    envp.push_back(nullptr);
    return launch([&](int logFd) {
        setUpAndExecDaemon(logFd, options, uidMap.c_str(), gidMap.c_str(), kept, envp.data());
    });
}

DaemonNamespace holdNamespace(const Daemon& daemon) {
    DaemonNamespace ns;
    const std::string dir = "/proc/" + std::to_string(daemon.pid) + "/ns/";
    ns.mount.reset(::open((dir + "mnt").c_str(), O_RDONLY | O_CLOEXEC));
    if (!sameNamespace("/proc/self/ns/user", dir + "user")) {
        ns.user.reset(::open((dir + "user").c_str(), O_RDONLY | O_CLOEXEC));
    }
    if (!ns.mount.valid()) {
        ADD_FAILURE() << "cannot hold the namespace of daemon " << daemon.pid << ": "
                      << std::strerror(errno);
    }
    return ns;
}

Daemon startDaemonIn(const DaemonNamespace& ns) {
    return launch([&](int logFd) {
        if ((ns.user.valid() && ::setns(ns.user.get(), CLONE_NEWUSER) != 0) ||
            ::setns(ns.mount.get(), CLONE_NEWNS) != 0) {
            ::_exit(126);
        }
        char* const envp[] = {nullptr};
        execDaemon(logFd, std::nullopt, envp);
    });
}

int runInNamespace(const DaemonNamespace& ns, const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if ((ns.user.valid() && ::setns(ns.user.get(), CLONE_NEWUSER) != 0) ||
            ::setns(ns.mount.get(), CLONE_NEWNS) != 0) {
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

std::optional<std::string> installSignedCopy(const Daemon& daemon, const std::string& binary,
                                             std::string_view name) {
    const std::string inside = "/run/" + std::string(name);
    const std::string outside = "/proc/" + std::to_string(daemon.pid) + "/root" + inside;
    std::error_code error;
    std::filesystem::copy_file(binary, outside, std::filesystem::copy_options::overwrite_existing,
                               error);
    if (error) {
        ADD_FAILURE() << "copy " << binary << " to " << outside << ": " << error.message();
        return std::nullopt;
    }
    ::chmod(outside.c_str(), 0755);
    std::string output;
    if (!runCodesign(
            {kCodesign, "sign", "--identifier", std::string(kGoodIdentity.identifier), "--key",
             pkiFile(kGoodIdentity.leaf, ".key"), "--cert", pkiFile(kGoodIdentity.leaf, ".pem"),
             "--chain", pkiFile(kGoodIdentity.intermediate, ".pem"), outside},
            &output)) {
        ADD_FAILURE() << "signing " << outside << " failed:\n" << output;
        return std::nullopt;
    }
    return inside;
}

bool waitUntilConnected(pid_t pid, Seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    const std::string table = "/proc/" + std::to_string(pid) + "/net/unix";
    while (std::chrono::steady_clock::now() < deadline) {
        std::set<std::string> inodes;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(fdDir, error)) {
            std::error_code ignored;
            const std::string target = std::filesystem::read_symlink(entry.path(), ignored);
            if (target.starts_with("socket:[")) {
                inodes.insert(target.substr(8, target.size() - 9));
            }
        }
        // Columns: Num RefCount Protocol Flags Type St Inode [Path]; St 03 is connected.
        std::ifstream lines(table);
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream words(line);
            std::string num, refs, protocol, flags, type, state, inode;
            words >> num >> refs >> protocol >> flags >> type >> state >> inode;
            if (state == "03" && inodes.count(inode) != 0) {
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

std::vector<pid_t> childrenOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::vector<pid_t> children;
    pid_t child = 0;
    while (in >> child) {
        children.push_back(child);
    }
    return children;
}

int countDescriptors(pid_t pid) {
    DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir == nullptr) {
        return -1;
    }
    int count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    ::closedir(dir);
    return count;
}

int settledDescriptors(pid_t pid, int expected) {
    const auto deadline = std::chrono::steady_clock::now() + Seconds(5);
    int count = countDescriptors(pid);
    while (count != expected && std::chrono::steady_clock::now() < deadline) {
        ::usleep(10000);
        count = countDescriptors(pid);
    }
    return count;
}

std::optional<long> residentKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("VmRSS:")) {
            return std::stol(line.substr(6));
        }
    }
    return std::nullopt;
}

std::vector<std::string> leftoverCaptureFiles(const Daemon& daemon) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(
             "/proc/" + std::to_string(daemon.pid) + "/root/tmp", error)) {
        const std::string name = entry.path().filename();
        if (name.starts_with("QuillfenHelper.")) {
            names.push_back(name);
        }
    }
    return names;
}

std::size_t countOccurrences(std::string_view text, std::string_view needle) {
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string_view::npos;
         at = text.find(needle, at + needle.size())) {
        ++count;
    }
    return count;
}

}  // namespace quillfen::testing
