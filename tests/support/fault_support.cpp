// Fault set-ups around the real daemon: limits and mounts through the launcher, namespaces
// held across a restart, and /proc probes of the running daemon.
#include "support/fault_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace quillfen::testing {

Daemon startFaultDaemon(const FaultOptions& options) {
    return startDaemonWith({.environment = options.environment,
                            .tmpOptions = options.tmpOptions,
                            .readOnlyTmp = options.readOnlyTmp,
                            .beforeExec = options.beforeExec,
                            .openFileLimit = options.openFileLimit});
}

DaemonNamespace holdNamespace(const Daemon& daemon) {
    DaemonNamespace ns = openNamespace(daemon.pid);
    if (!ns.mount.valid()) {
        ADD_FAILURE() << "cannot hold the namespace of daemon " << daemon.pid << ": "
                      << std::strerror(errno);
    }
    return ns;
}

Daemon startDaemonIn(const DaemonNamespace& ns) {
    return startDaemonWith({.joinNamespace = &ns});
}

std::optional<std::string> installSignedCopy(const Daemon& daemon, const std::string& binary,
                                             std::string_view name) {
    const std::string inside = "/run/" + std::string(name);
    const std::string outside = "/proc/" + std::to_string(daemon.pid) + "/root" + inside;
    if (const std::optional<std::string> failure = installProtectedCopy(binary, outside)) {
        ADD_FAILURE() << *failure;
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

bool waitUntilBlockedIn(pid_t pid, long number, Seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
    while (std::chrono::steady_clock::now() < deadline) {
        // The first field is the number of the call the process is blocked in, "running"
        // while it runs.
        std::ifstream in(path);
        long current = -1;
        if (in >> current && current == number) {
            return true;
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

namespace {

// What holds a descriptor of the daemon: the connection and tool code (plain), the digest
// cache (a descriptor with a file lease: fdinfo lists it on a "lock:" line), the system-file
// cache (an O_PATH descriptor: fdinfo's octal "flags:") or that cache's watches (an inotify
// instance and the daemon's mount table, known by their links).
enum class Holder { plain, leased, path, watch };

Holder holderOf(pid_t pid, const char* fd) {
    std::error_code error;
    const std::string link =
        std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + fd, error);
    if (link == "anon_inode:inotify" ||
        (link.starts_with("/proc/") && link.ends_with("/mountinfo"))) {
        return Holder::watch;
    }
    std::ifstream in("/proc/" + std::to_string(pid) + "/fdinfo/" + fd);
    std::string owner(" ");
    owner.append(std::to_string(pid)).push_back(' ');
    Holder holder = Holder::plain;
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("lock:") && line.find(" LEASE ") != std::string::npos &&
            line.find(owner) != std::string::npos) {
            return Holder::leased;
        }
        if (line.starts_with("flags:") && (std::stoul(line.substr(6), nullptr, 8) & O_PATH) != 0) {
            holder = Holder::path;
        }
    }
    return holder;
}

int countDescriptorsOf(pid_t pid, Holder holder) {
    DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir == nullptr) {
        return -1;
    }
    int count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.' && holderOf(pid, entry->d_name) == holder) {
            ++count;
        }
    }
    ::closedir(dir);
    return count;
}

}  // namespace

int countDescriptors(pid_t pid) {
    return countDescriptorsOf(pid, Holder::plain);
}

int countLeasedDescriptors(pid_t pid) {
    return countDescriptorsOf(pid, Holder::leased);
}

int countPathDescriptors(pid_t pid) {
    return countDescriptorsOf(pid, Holder::path);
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
