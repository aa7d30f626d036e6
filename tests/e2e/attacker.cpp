// What a hostile local user runs against the daemon, one attack per mode. Each prints on
// standard output what the daemon answered it (or the client it abuses), so a test sees
// whether the attack got through; its own complaints go to standard error.
//
//   seize-worker CLIENT   runs the code-mapping CLIENT with two threads, seizes the second
//                         one with ptrace, then lets it connect
//   seccomp-thief CLIENT  runs the genuine CLIENT under a seccomp filter that hands its
//                         writes to us, takes its connected socket and sends VERSION on it
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "descriptor_passing.h"
#include "util/write_all.h"

namespace {

using quillfen::writeAll;
using quillfen::testing::receiveDescriptor;
using quillfen::testing::sendDescriptor;

int fail(const char* what) {
    std::perror(what);
    return 3;
}

std::string readToEnd(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof(buffer))) > 0) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

// Reaps every thread we trace and the client itself; its exit code.
int reapClient(pid_t client) {
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(-1, &status, __WALL);
        if (done < 0) {
            return 3;
        }
        if (done == client && (WIFEXITED(status) || WIFSIGNALED(status))) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (WIFSTOPPED(status)) {
            const int signal = WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
            ::ptrace(PTRACE_CONT, done, nullptr,
                     reinterpret_cast<void*>(static_cast<long>(signal)));
        }
    }
}

int seizeWorker(const char* client) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
        return fail("pipe2");
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::execl(client, client, "two-threads", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // The client's first line is its worker's thread id.
    std::string line;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') {
        line += c;
    }
    const pid_t worker = static_cast<pid_t>(std::atoi(line.c_str()));
    if (worker <= 0 || ::ptrace(PTRACE_SEIZE, worker, nullptr, nullptr) != 0) {
        ::kill(pid, SIGKILL);
        reapClient(pid);
        return fail("PTRACE_SEIZE");
    }
    writeAll(in[1], "\n");
    writeAll(STDOUT_FILENO, readToEnd(out[0]));
    return reapClient(pid);
}

// In the child: every write(2) becomes a notification to whoever holds the listener.
[[noreturn]] void execUnderFilter(int channel, const char* client) {
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_write, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog filter{static_cast<unsigned short>(sizeof(program) / sizeof(program[0])), program};
    // Without CAP_SYS_ADMIN a filter needs no_new_privs, under which the kernel runs the
    // client without its set-group-ID; root installs the filter without it.
    if (::geteuid() != 0 && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        ::_exit(125);
    }
    const int listener = static_cast<int>(
        ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &filter));
    if (listener < 0 || !sendDescriptor(channel, listener)) {
        ::_exit(126);
    }
    ::close(listener);
    ::execl(client, client, "PING", static_cast<char*>(nullptr));
    ::_exit(127);
}

int seccompThief(const char* client) {
    int channel[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) {
        return fail("socketpair");
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        execUnderFilter(channel[1], client);
    }
    ::close(channel[1]);
    const int listener = receiveDescriptor(channel[0], MSG_CMSG_CLOEXEC);
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (listener < 0 || pidfd < 0) {
        ::kill(pid, SIGKILL);
        reapClient(pid);
        return fail("listener");
    }
    bool stolen = false;
    for (;;) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            return stolen ? 0 : 4;
        }
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0 || (p.revents & POLLIN) == 0) {
            continue;
        }
        seccomp_notif notification{};
        if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &notification) != 0) {
            continue;
        }
        if (!stolen) {
            // The client's descriptor, copied into this process.
            const int fd = static_cast<int>(
                ::syscall(SYS_pidfd_getfd, pidfd, static_cast<int>(notification.data.args[0]), 0));
            struct stat st {};
            if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) {
                stolen = true;
                writeAll(fd, "VERSION\n");
                writeAll(STDOUT_FILENO, readToEnd(fd));
            }
            if (fd >= 0) {
                ::close(fd);
            }
        }
        seccomp_notif_resp response{};
        response.id = notification.id;
        response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        ::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // A refused connection may be closed before our line is written.
    ::signal(SIGPIPE, SIG_IGN);
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "seize-worker" && argc == 3) {
        return seizeWorker(argv[2]);
    }
    if (mode == "seccomp-thief" && argc == 3) {
        return seccompThief(argv[2]);
    }
    std::fputs("usage: attacker seize-worker CLIENT | seccomp-thief CLIENT\n", stderr);
    return 2;
}
