// A caller that tries to hold the daemon on a file lease: it maps a copy of its own
// executable, a file it owns, low in its address space and keeps a write lease on the
// descriptor that the mapping came from, with SIGIO ignored so the lease is never given
// up. Any plain open of that file by the daemon then waits out the kernel's lease-break
// time. It says "trapped" once the lease is held and it has sent PING, then prints the
// reply. It links nothing of ours, so that its mappings are its executable, the copy and
// the system's libraries.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "base/constants.h"

namespace {

// Below where the loader puts anything: the daemon meets this mapping first.
constexpr std::uintptr_t kLowAddress = 0x10000000;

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

// The descriptor is left open on purpose: closing it would drop the lease.
bool setTrap(const char* path, bool lease) {
    // A lease break is announced with SIGIO, which would otherwise end the process.
    std::signal(SIGIO, SIG_IGN);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0 || (lease && ::fcntl(fd, F_SETLEASE, F_WRLCK) != 0)) {
        std::perror("F_SETLEASE");
        return false;
    }
    void* want = reinterpret_cast<void*>(kLowAddress);
    void* at = ::mmap(want, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_FIXED_NOREPLACE, fd, 0);
    if (at != want) {
        std::perror("mmap");
        return false;
    }
    return true;
}

int ping() {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    quillfen::kSocketPath.copy(address.sun_path, sizeof(address.sun_path) - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        std::perror("connect");
        return 1;
    }
    // A refused caller may be answered before its line is sent; the reply is read all the same.
    ::send(fd, "PING\n", 5, MSG_NOSIGNAL);
    std::fputs("trapped\n", stdout);
    std::fflush(stdout);
    char reply[256];
    ssize_t n = 0;
    while ((n = ::read(fd, reply, sizeof(reply))) > 0) {
        if (::write(STDOUT_FILENO, reply, static_cast<std::size_t>(n)) != n) {
            return 1;
        }
    }
    ::close(fd);
    return n == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // --no-lease: the same mapping without the lease, which the daemon has no reason to refuse.
    const bool lease = argc == 2;
    if (argc != 2 && (argc != 3 || std::string_view(argv[2]) != "--no-lease")) {
        std::fputs("usage: lease-trap-client NEW-FILE [--no-lease]\n", stderr);
        return 2;
    }
    if (!copyOwnExecutable(argv[1]) || !setTrap(argv[1], lease)) {
        return 3;
    }
    return ping();
}
