// A small client to install protected, for what the bundled client never does: sends PING
// from the way of running its first word names, and prints the daemon's reply.
//
//   plain                  from the process as it was started
//   effective-group-dropped  after setegid(getgid()): the saved ID keeps the client's group
//   forked-child           from a child it forked
//   second-thread          from a thread of its own
//   own-user-namespace     after unshare(CLONE_NEWUSER)
//   group-given-up         after setresgid to its real group, as a child does before exec
//   thread-gave-up-group   from the main thread, while a second one has given the group up
//   too-many-threads       from the main thread, with 1,100 more threads waiting beside it
//   own-descriptor-table   from a thread that has a descriptor table of its own
//   thread-under-filter    from the main thread, while a second one alone runs under a seccomp
//                          filter
//   inherited-connection   through a connection that is not close-on-exec
//   inherited-connection-beside-code  the same, with executable memory of its own besides
//
// Twice, the same process connecting again after a change the daemon must see, its pid kept:
//   again                  nothing in between
//   again-traced           its group given up, and seized by a tracer of its own user
//   again-own-user-namespace  after unshare(CLONE_NEWUSER)
//   again-as PATH          executes PATH PING (a client that prints the reply)
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "util/write_all.h"

namespace {

constexpr char kSocket[] = "/var/run/quillfen.helper.sock";

// One request on a connection, close-on-exec as a client opens it unless told otherwise, held
// until the reply has come.
int ping(bool closeOnExec = true) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | (closeOnExec ? SOCK_CLOEXEC : 0), 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, kSocket, sizeof(kSocket));
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        std::perror("connect");
        return 1;
    }
    // A refused caller's request may meet a closed connection; the refusal is still there to read.
    quillfen::writeAll(fd, "PING\n");
    std::string reply;
    char buffer[256];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof(buffer))) > 0) {
        reply.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    quillfen::writeAll(STDOUT_FILENO, reply);
    return 0;
}

int fromForkedChild() {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::_exit(ping());
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return 1;
    }
    return WEXITSTATUS(status);
}

int fromSecondThread() {
    int result = 1;
    std::thread([&result] { result = ping(); }).join();
    return result;
}

int whileThreadGaveUpGroup() {
    // The raw system call changes the calling thread's credentials only; glibc's setresgid
    // would change every thread's.
    static std::atomic<int> done{0};
    const gid_t real = ::getgid();
    std::thread([real] {
        done = ::syscall(SYS_setresgid, real, real, real) == 0 ? 1 : -1;
        done.notify_one();
        ::pause();
    }).detach();
    done.wait(0);
    if (done != 1) {
        std::perror("setresgid");
        return 1;
    }
    return ping();
}

// The connection opened in a thread's own table (unshare(CLONE_FILES)), which the leader's
// table does not show.
int fromThreadWithItsOwnTable() {
    int result = 1;
    std::thread([&result] { result = ::unshare(CLONE_FILES) == 0 ? ping() : 1; }).join();
    return result;
}

// A filter that allows everything, installed by a second thread on itself alone: without
// SECCOMP_FILTER_FLAG_TSYNC, only that thread's status shows it. Of the client's own user, the
// thread needs no_new_privs, which is per thread too and, set after the exec, keeps the group.
int besideThreadUnderFilter() {
    static std::atomic<int> done{0};
    std::thread([] {
        sock_filter allow = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
        sock_fprog program{1, &allow};
        const bool filtered = ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
                              ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
        done = filtered ? 1 : -1;
        done.notify_one();
        ::pause();
    }).detach();
    done.wait(0);
    if (done != 1) {
        std::perror("seccomp");
        return 1;
    }
    return ping();
}

// Code of its own in anonymous memory, which the mappings show, beside an inherited connection,
// which the descriptor table shows.
int inheritedConnectionBesideCode() {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    if (::mmap(nullptr, page, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) ==
        MAP_FAILED) {
        std::perror("mmap");
        return 1;
    }
    return ping(false);
}

// More threads than the check judges: each one's status would be read otherwise.
int besideManyThreads() {
    constexpr int kThreads = 1100;
    for (int i = 0; i < kThreads; ++i) {
        std::thread([] { ::pause(); }).detach();
    }
    return ping();
}

// Dumpable again once its group is given up, so that a process of its own user may trace it:
// a child that seizes it (without stopping it) and stays until the second request is answered.
int againTraced() {
    const gid_t real = ::getgid();
    int seized[2];
    int answered[2];
    if (::setresgid(real, real, real) != 0 || ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0 ||
        ::pipe2(seized, O_CLOEXEC) != 0 || ::pipe2(answered, O_CLOEXEC) != 0) {
        std::perror("prepare");
        return 1;
    }
    const pid_t tracee = ::getpid();
    const pid_t tracer = ::fork();
    if (tracer == 0) {
        ::close(seized[0]);
        ::close(answered[1]);
        char byte = ::ptrace(PTRACE_SEIZE, tracee, nullptr, nullptr) == 0 ? 'y' : 'n';
        [[maybe_unused]] ssize_t ignored = ::write(seized[1], &byte, 1);
        ignored = ::read(answered[0], &byte, 1);
        ::_exit(0);
    }
    ::close(seized[1]);
    ::close(answered[0]);
    char byte = 0;
    if (tracer < 0 || ::read(seized[0], &byte, 1) != 1 || byte != 'y') {
        std::fputs("the tracer could not seize this process\n", stderr);
        return 1;
    }
    const int result = ping();
    ::close(answered[1]);
    ::waitpid(tracer, nullptr, 0);
    return result;
}

// The first request, then the change, then the second from the same process.
int again(std::string_view change, const char* path) {
    if (ping() != 0) {
        return 1;
    }
    if (change == "again") {
        return ping();
    }
    if (change == "again-traced") {
        return againTraced();
    }
    if (change == "again-own-user-namespace") {
        if (::unshare(CLONE_NEWUSER) != 0) {
            std::perror("unshare");
            return 4;
        }
        return ping();
    }
    char* const argv[] = {const_cast<char*>(path), const_cast<char*>("PING"), nullptr};
    char* const envp[] = {nullptr};
    ::execve(path, argv, envp);
    std::perror("execve");
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    if (argc == 3 && std::string_view(argv[1]) == "again-as") {
        return again(argv[1], argv[2]);
    }
    const std::string_view mode = argc == 2 ? argv[1] : "";
    if (mode == "again" || mode == "again-traced" || mode == "again-own-user-namespace") {
        return again(mode, nullptr);
    }
    if (mode == "plain") {
        return ping();
    }
    if (mode == "effective-group-dropped") {
        return ::setegid(::getgid()) == 0 ? ping() : 1;
    }
    if (mode == "forked-child") {
        return fromForkedChild();
    }
    if (mode == "second-thread") {
        return fromSecondThread();
    }
    if (mode == "own-user-namespace") {
        if (::unshare(CLONE_NEWUSER) != 0) {
            std::perror("unshare");
            return 4;  // this kernel has no user namespaces for us
        }
        return ping();
    }
    if (mode == "group-given-up") {
        const gid_t real = ::getgid();
        return ::setresgid(real, real, real) == 0 ? ping() : 1;
    }
    if (mode == "thread-gave-up-group") {
        return whileThreadGaveUpGroup();
    }
    if (mode == "too-many-threads") {
        return besideManyThreads();
    }
    if (mode == "own-descriptor-table") {
        return fromThreadWithItsOwnTable();
    }
    if (mode == "thread-under-filter") {
        return besideThreadUnderFilter();
    }
    if (mode == "inherited-connection") {
        return ping(false);
    }
    if (mode == "inherited-connection-beside-code") {
        return inheritedConnectionBesideCode();
    }
    std::fputs(
        "usage: protected-probe plain | effective-group-dropped | forked-child |\n"
        "       second-thread | own-user-namespace | group-given-up | thread-gave-up-group |\n"
        "       too-many-threads | own-descriptor-table | thread-under-filter |\n"
        "       inherited-connection | inherited-connection-beside-code |\n"
        "       again | again-traced | again-own-user-namespace | again-as PATH\n",
        stderr);
    return 2;
}
