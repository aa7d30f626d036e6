// The system calls that glibc 2.36 does not wrap, each written once: every caller goes
// through these rather than through syscall(2) with its own casts.
#pragma once

#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace quillfen::platform {

// A descriptor for process `pid` (Linux 5.3); -1 with errno set when there is none.
inline int pidfdOpen(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// kill(2) through a pidfd (Linux 5.1): it reaches only the instance the pidfd was opened on,
// never a process that took over its pid since.
inline int pidfdSendSignal(int pidFd, int signalNumber) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidFd, signalNumber, nullptr, 0));
}

// Whether two processes share one descriptor table (kcmp KCMP_FILES, Linux 3.5 with
// CONFIG_KCMP): 0 when they do, 1 or 2 when they differ, -1 with errno on failure.
inline int kcmpFiles(pid_t first, pid_t second) {
    constexpr int kKcmpFiles = 2;  // KCMP_FILES of <linux/kcmp.h>
    return static_cast<int>(::syscall(SYS_kcmp, first, second, kKcmpFiles, 0, 0));
}

}  // namespace quillfen::platform
