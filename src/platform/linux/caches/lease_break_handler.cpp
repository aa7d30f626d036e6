// The handler of the signal that lease breaks raise. It is the whole of the daemon's answer
// to a break: the entry of the broken lease is dropped later, by the main code.
#include "platform/linux/caches/lease_break_handler.h"

#include <fcntl.h>
#include <pthread.h>

#include <cerrno>
#include <csignal>

#include "base/constants.h"

namespace quillfen::platform {
namespace {

// The whole handler: release the broken lease so that the writer goes on at once. Only
// async-signal-safe calls; nothing else is touched, so no process-wide state is needed: the
// main code sees a released lease with F_GETLEASE. A wrong si_fd (a descriptor closed and
// reused meanwhile) can only release a lease too many, which drops an entry, never keeps one.
void releaseBrokenLease(int, siginfo_t* info, void*) {
    if (info == nullptr || info->si_code != POLL_MSG) {
        return;
    }
    const int saved = errno;
    ::fcntl(info->si_fd, F_SETLEASE, F_UNLCK);
    errno = saved;
}

}  // namespace

int installLeaseBreakHandler() {
    const int signal = SIGRTMIN + kLeaseBreakSignalOffset;
    if (signal > SIGRTMAX) {
        return 0;
    }
    struct sigaction action {};
    action.sa_sigaction = releaseBrokenLease;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (::sigaction(signal, &action, nullptr) != 0) {
        return 0;
    }
    // Blocked, the signal would leave every writer waiting for the kernel's break time.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    if (::pthread_sigmask(SIG_UNBLOCK, &set, nullptr) != 0) {
        return 0;
    }
    return signal;
}

}  // namespace quillfen::platform
