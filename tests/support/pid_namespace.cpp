// Forking into a private pid namespace, and handing out a chosen pid with ns_last_pid.
#include "support/pid_namespace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace quillfen::testing {

namespace {

constexpr int kSetUpFailed = 126;

int exitCodeOf(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) {
        return kSetUpFailed;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

bool runInPidNamespace(const std::function<void()>& body) {
    // Whatever is buffered would otherwise be written again by the children.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t outer = ::fork();
    if (outer < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return false;
    }
    if (outer == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // unshare puts the next child, not this process, into the new pid namespace.
        if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            ::_exit(kSetUpFailed);
        }
        const pid_t init = ::fork();
        if (init == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // A /proc mounted from inside shows the namespace's own pids and ns_last_pid.
            if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
                ::_exit(kSetUpFailed);
            }
            body();
            std::fflush(stdout);
            ::_exit(::testing::Test::HasFailure() ? 1 : 0);
        }
        ::_exit(init < 0 ? kSetUpFailed : exitCodeOf(init));
    }
    const int code = exitCodeOf(outer);
    if (code == kSetUpFailed) {
        ADD_FAILURE() << "no pid namespace could be set up (this needs root)";
    }
    return code == 0;
}

pid_t forkWithPid(pid_t pid, const std::function<void()>& body) {
    // The kernel hands out the pid after the last one it handed out, if that is free.
    const std::string last = std::to_string(pid - 1);
    const int fd = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
    const bool written =
        fd >= 0 && ::write(fd, last.data(), last.size()) == static_cast<ssize_t>(last.size());
    if (fd >= 0) {
        ::close(fd);
    }
    if (!written) {
        return -1;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        body();
        ::_exit(0);
    }
    if (child != pid) {
        if (child > 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
        return -1;
    }
    return child;
}

}  // namespace quillfen::testing
