// Preloaded into the daemon only when it runs under callgrind: valgrind 3.19 does not know
// pidfd_send_signal (Linux 5.1) and answers ENOSYS, which would refuse every caller. The
// shim answers the liveness probe (signal 0) as the kernel would for a live peer, which
// the benchmark's clients are; every other call goes to the C library.
#include <dlfcn.h>
#include <sys/syscall.h>

#include <cstdarg>

extern "C" long syscall(long number, ...) {
    va_list list;
    va_start(list, number);
    long a[6];
    for (long& value : a) {
        value = va_arg(list, long);
    }
    va_end(list);
    if (number == SYS_pidfd_send_signal && a[1] == 0) {
        return 0;
    }
    using Syscall = long (*)(long, ...);
    static const auto next = reinterpret_cast<Syscall>(dlsym(RTLD_NEXT, "syscall"));
    return next(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
