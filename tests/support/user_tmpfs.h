// A file on a tmpfs that an unprivileged user mounted in a user and mount namespace of its
// own, as any local user may: the tests and the benchmark see whether the daemon keeps such
// a file system (and the memory its files take) alive after every process of that user has
// ended. Header-only, free of GoogleTest: failures are returned as text.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "util/unique_fd.h"

namespace quillfen::testing {

struct UserTmpfsFile {
    UniqueFd file;        // the copy, opened read-only and close-on-exec; invalid on failure
    std::string failure;  // empty once opened
};

namespace user_tmpfs_detail {

inline bool writeText(const char* path, const char* text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    const auto size = static_cast<ssize_t>(std::strlen(text));
    const bool written = fd >= 0 && ::write(fd, text, static_cast<std::size_t>(size)) == size;
    if (fd >= 0) {
        ::close(fd);
    }
    return written;
}

// In the forked child: only async-signal-safe calls. Each step has its own exit code.
[[noreturn]] inline void mountAndFill(uid_t uid, int source, const char* mountPoint,
                                      const char* copy, const char* filler,
                                      std::uint64_t fillerBytes, const char* idMap, int ready,
                                      int release) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
        ::setresuid(uid, uid, uid) != 0) {
        ::_exit(10);
    }
    // Dropping root made the process non-dumpable, which leaves /proc/self/uid_map to root.
    if (::prctl(PR_SET_DUMPABLE, 1) != 0) {
        ::_exit(10);
    }
    // The user is root of the new namespace, with the right to mount a tmpfs in it.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 || !writeText("/proc/self/setgroups", "deny") ||
        !writeText("/proc/self/uid_map", idMap) || !writeText("/proc/self/gid_map", idMap)) {
        ::_exit(11);
    }
    if (::mount("tmpfs", mountPoint, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
        ::_exit(12);
    }
    const int to = ::open(copy, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    char buffer[16384];
    ssize_t n = 0;
    while (to >= 0 && (n = ::read(source, buffer, sizeof(buffer))) > 0) {
        if (::write(to, buffer, static_cast<std::size_t>(n)) != n) {
            ::_exit(13);
        }
    }
    if (to < 0 || n != 0 || ::close(to) != 0) {
        ::_exit(13);
    }
    // fallocate takes the pages for real: they count as Shmem until the file system goes.
    const int fill = ::open(filler, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fill < 0 ||
        (fillerBytes > 0 && ::fallocate(fill, 0, 0, static_cast<off_t>(fillerBytes)) != 0)) {
        ::_exit(14);
    }
    ::close(fill);
    // Holds the namespace until the parent has opened the copy, then ends with it.
    char byte = 1;
    if (::write(ready, &byte, 1) != 1) {
        ::_exit(15);
    }
    [[maybe_unused]] const ssize_t ended = ::read(release, &byte, 1);
    ::_exit(0);
}

}  // namespace user_tmpfs_detail

// As `uid` (all of its ids, no supplementary groups): makes a user and mount namespace,
// mounts a tmpfs on `mountPoint` (a directory that uid may reach), copies `source` to
// mountPoint/name and allocates `fillerBytes` in mountPoint/filler. Returns the copy opened
// through the namespace, which has ended by then: from now on only descriptors of the copy
// and mappings of it keep that tmpfs, and its memory, alive.
inline UserTmpfsFile openOnUserTmpfs(uid_t uid, const std::string& mountPoint,
                                     const std::string& source, const std::string& name,
                                     std::uint64_t fillerBytes) {
    UserTmpfsFile result;
    const std::string copy = mountPoint + "/" + name;
    const std::string filler = mountPoint + "/filler";
    const std::string idMap = "0 " + std::to_string(uid) + " 1\n";
    const UniqueFd from(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    int ready[2];
    int release[2];
    if (!from.valid() || ::pipe2(ready, O_CLOEXEC) != 0) {
        result.failure = "open " + source + " or pipe2: " + std::strerror(errno);
        return result;
    }
    const UniqueFd readyRead(ready[0]);
    UniqueFd readyWrite(ready[1]);
    if (::pipe2(release, O_CLOEXEC) != 0) {
        result.failure = std::string("pipe2: ") + std::strerror(errno);
        return result;
    }
    const UniqueFd releaseRead(release[0]);
    UniqueFd releaseWrite(release[1]);
    const pid_t pid = ::fork();
    if (pid == 0) {
        releaseWrite.reset();
        user_tmpfs_detail::mountAndFill(uid, from.get(), mountPoint.c_str(), copy.c_str(),
                                        filler.c_str(), fillerBytes, idMap.c_str(), ready[1],
                                        release[0]);
    }
    if (pid < 0) {
        result.failure = std::string("fork: ") + std::strerror(errno);
        return result;
    }
    readyWrite.reset();
    char byte = 0;
    if (::read(readyRead.get(), &byte, 1) == 1) {
        // Through the child's root, which is its mount namespace's view of the tree.
        const std::string seen = "/proc/" + std::to_string(pid) + "/root" + copy;
        result.file.reset(::open(seen.c_str(), O_RDONLY | O_CLOEXEC));
        if (!result.file.valid()) {
            result.failure = "open " + seen + ": " + std::strerror(errno);
        }
    }
    releaseWrite.reset();
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        result.file.reset();
        result.failure = "the user's tmpfs could not be made (status " + std::to_string(status) +
                         ") on " + mountPoint;
    }
    return result;
}

}  // namespace quillfen::testing
