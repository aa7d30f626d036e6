// The benchmark's costly caller: it first makes itself expensive to judge (many threads,
// many descriptors, many mapped files), or sets a lease trap on a file it maps, or maps the
// library it inherited as descriptor 3, then connects COUNT times (forever when COUNT is 0)
// and prints each duration from connect to the reply's line feed in nanoseconds. It links
// nothing of ours, so that its mappings are what it chose.
#include <fcntl.h>
#include <ftw.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "util/write_all.h"

namespace {

constexpr int kCode = PROT_READ | PROT_EXEC;

std::int64_t nowNanoseconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void* parkForever(void*) {
    for (;;) {
        ::pause();
    }
}

bool startThreads(long count) {
    pthread_attr_t attributes;
    // Small stacks: twenty thousand threads then take little of the machine.
    if (::pthread_attr_init(&attributes) != 0 || ::pthread_attr_setstacksize(&attributes, 65536)) {
        return false;
    }
    for (long i = 1; i < count; ++i) {
        pthread_t thread;
        if (::pthread_create(&thread, &attributes, parkForever, nullptr) != 0) {
            return false;
        }
    }
    return true;
}

bool openDescriptors(long count) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return false;
    }
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    for (long i = 3; i < count; ++i) {
        if (::open("/dev/null", O_RDONLY | O_CLOEXEC) < 0) {
            return false;
        }
    }
    return true;
}

long mappedFiles = 0;
long filesWanted = 0;

int mapOne(const char* path, const struct stat* st, int type, FTW*) {
    if (type != FTW_F || !S_ISREG(st->st_mode) || st->st_size == 0) {
        return 0;
    }
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        return 0;
    }
    if (::mmap(nullptr, 4096, kCode, MAP_PRIVATE, fd, 0) != MAP_FAILED) {
        ++mappedFiles;
    }
    ::close(fd);
    return mappedFiles >= filesWanted ? 1 : 0;
}

// System files, each one a file for the check to judge.
bool mapFiles(long count) {
    filesWanted = count;
    ::nftw("/usr", mapOne, 64, FTW_PHYS);
    return mappedFiles >= count;
}

bool copyOwnExecutable(const char* path) {
    const int from = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    const int to = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
    bool copied = from >= 0 && to >= 0;
    char buffer[65536];
    ssize_t n = 0;
    while (copied && (n = ::read(from, buffer, sizeof(buffer))) > 0) {
        copied = ::write(to, buffer, static_cast<std::size_t>(n)) == n;
    }
    copied = copied && n == 0;
    if (from >= 0) {
        ::close(from);
    }
    if (to >= 0) {
        ::close(to);
    }
    return copied;
}

// A write lease on the descriptor behind a low mapping of a copy it owns, never given up
// (SIGIO ignored): a plain open of the copy waits out the lease-break time.
bool setLeaseTrap(const char* path) {
    std::signal(SIGIO, SIG_IGN);
    const int fd = copyOwnExecutable(path) ? ::open(path, O_RDONLY | O_CLOEXEC) : -1;
    void* low = reinterpret_cast<void*>(0x10000000);
    return fd >= 0 && ::fcntl(fd, F_SETLEASE, F_WRLCK) == 0 &&
           ::mmap(low, 4096, kCode, MAP_PRIVATE | MAP_FIXED_NOREPLACE, fd, 0) == low;
}

bool mapInherited() {
    const bool mapped = ::mmap(nullptr, 4096, kCode, MAP_PRIVATE, 3, 0) != MAP_FAILED;
    return ::close(3) == 0 && mapped;
}

bool prepare(std::string_view mode, const char* argument) {
    if (mode == "inherited") {
        return mapInherited();
    }
    if (argument == nullptr) {
        return false;
    }
    if (mode == "lease") {
        return setLeaseTrap(argument);
    }
    const long count = std::strtol(argument, nullptr, 10);
    if (mode == "threads") {
        return startThreads(count);
    }
    if (mode == "descriptors") {
        return openDescriptors(count);
    }
    if (mode == "mappings") {
        return mapFiles(count);
    }
    return false;
}

// One connection; its duration, or -1 when the reply does not begin with expected.
std::int64_t roundTrip(const sockaddr_un& address, std::string_view expected, bool announce) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    const std::int64_t start = nowNanoseconds();
    bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    // A refused caller may be answered before its line is sent; the reply is read all the same.
    ok = ok && (::send(fd, "PING\n", 5, MSG_NOSIGNAL) == 5 || errno == EPIPE);
    if (ok && announce) {
        ok = quillfen::writeAll(STDERR_FILENO, "connected\n") == 0;
    }
    std::string reply;
    char buffer[256];
    while (ok && reply.find('\n') == std::string::npos) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        reply.append(buffer, static_cast<std::size_t>(n));
    }
    const std::int64_t end = nowNanoseconds();
    ::close(fd);
    return ok && reply.find('\n') != std::string::npos && reply.starts_with(expected) ? end - start
                                                                                      : -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5 && argc != 6) {
        std::fputs(
            "usage: quillfen-bench-costly-caller SOCKET COUNT EXPECTED-PREFIX "
            "inherited|threads N|descriptors N|mappings N|lease NEW-FILE\n",
            stderr);
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    const std::string_view socketPath = argv[1];
    const long count = std::strtol(argv[2], nullptr, 10);
    const std::string_view expected = argv[3];
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof(address.sun_path) || count < 0) {
        std::fputs("quillfen-bench-costly-caller: bad socket path or count\n", stderr);
        return 2;
    }
    socketPath.copy(address.sun_path, sizeof(address.sun_path) - 1);
    if (!prepare(argv[4], argc == 6 ? argv[5] : nullptr)) {
        std::fprintf(stderr, "quillfen-bench-costly-caller: %s: %s\n", argv[4],
                     std::strerror(errno));
        return 3;
    }
    for (long i = 0; count == 0 || i < count; ++i) {
        // Tells the driver once that the caller is ready and queued at the daemon: a lease
        // trap's one connection must come before the PING the driver sends next.
        const std::int64_t duration = roundTrip(address, expected, i == 0);
        if (duration < 0) {
            std::fprintf(stderr, "quillfen-bench-costly-caller: connection %ld: unexpected reply\n",
                         i);
            return 1;
        }
        if (count > 0) {
            std::printf("%lld\n", static_cast<long long>(duration));
        }
    }
    return 0;
}
