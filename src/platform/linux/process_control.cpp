// The Linux side of the daemon's process control: its own state at start, the accept, and a
// tool's spawn and end. What lives under the daemon is walked in process_tree.cpp.
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "platform/linux/syscalls.h"
#include "platform/process_control.h"

namespace quillfen::platform {
namespace {

// Whatever started the daemon may have left signals ignored or blocked (service managers
// and shells do): with SIGCHLD ignored the kernel reaps tools before waitpid sees them, and
// a blocked SIGTERM would no longer end the daemon. Ignored dispositions and the mask also
// pass on to every tool. SIGKILL and SIGSTOP refuse the call, and so does glibc for the two
// signals it keeps for its threads (32 and 33); that is harmless.
void resetSignalState() {
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber) {
        ::sigaction(signalNumber, &byDefault, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// The kernel's signals are 1 to 64; glibc's sigset_t holds them as bits from the first word
// on, signal n at bit n - 1, as the kernel's own set does.
constexpr int kHighestSignal = 64;

void addSignalByHand(sigset_t* set, int signal) {
    constexpr int kBitsPerWord = 8 * sizeof(set->__val[0]);
    set->__val[(signal - 1) / kBitsPerWord] |= 1UL << ((signal - 1) % kBitsPerWord);
}

}  // namespace

void prepareDaemonProcess() {
    ::clearenv();
    resetSignalState();
    std::signal(SIGPIPE, SIG_IGN);
    // What a tool leaves behind is re-parented to the daemon rather than to init (Linux 3.4).
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
}

int acceptConnection(int listenFd) {
    // Close-on-exec from the start: tools are spawned with every inherited descriptor closed
    // anyway, this keeps the connection out of any other exec.
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    return fd >= 0 ? fd : -errno;
}

void prepareToolSpawn(posix_spawn_file_actions_t* actions, posix_spawnattr_t* attributes) {
    // Linux has no spawn flag that closes every inherited descriptor; closing from 3 on
    // (glibc 2.34, close_range in the child) leaves the tool exactly 0, 1 and 2.
    posix_spawn_file_actions_addclosefrom_np(actions, 3);

    // The tool's signal state is exactly: every signal at its default but SIGPIPE, which
    // stays ignored, and none blocked (the daemon blocks SIGCHLD for its signalfd). The set is
    // filled by hand: glibc's sigfillset and sigaddset leave out 32 and 33, which its own
    // spawn child would leave ignored, as would a daemon started with them ignored.
    sigset_t toDefault;
    sigemptyset(&toDefault);
    for (int signal = 1; signal <= kHighestSignal; ++signal) {
        if (signal != SIGPIPE) {
            addSignalByHand(&toDefault, signal);
        }
    }
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(attributes, &toDefault);
    posix_spawnattr_setsigmask(attributes, &none);
    posix_spawnattr_setflags(attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

UniqueFd watchToolEnd(pid_t tool) {
    // pidfd_open needs Linux 5.3; the unreaped tool keeps its pid, so this cannot race.
    return UniqueFd(pidfdOpen(tool));
}

}  // namespace quillfen::platform
