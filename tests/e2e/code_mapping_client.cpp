// A stand-in client for the running-code tests: it first gives itself executable memory of
// the kind its argument names, then sends "PING" to the daemon and prints the reply. It links
// nothing of ours, so that its own mappings are the executable and the system's libraries.
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "daemon/constants.h"

namespace {

bool mapCode(std::string_view kind, std::size_t page) {
    constexpr int kCode = PROT_READ | PROT_EXEC;
    if (kind == "none") {
        return true;
    }
    if (kind == "anonymous") {
        return ::mmap(nullptr, page, kCode, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) != MAP_FAILED;
    }
    if (kind == "writable-then-executable") {
        // What a JIT does: write the code, then flip the page to executable.
        void* code =
            ::mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (code == MAP_FAILED) {
            return false;
        }
        std::memset(code, 0xc3, page);  // ret
        return ::mprotect(code, page, kCode) == 0;
    }
    if (kind == "heap") {
        // Two more pages of heap hold one whole page, made executable in place.
        void* grown = ::sbrk(static_cast<intptr_t>(2 * page));
        if (grown == reinterpret_cast<void*>(-1)) {
            return false;
        }
        const auto start = (reinterpret_cast<std::uintptr_t>(grown) + page - 1) & ~(page - 1);
        return ::mprotect(reinterpret_cast<void*>(start), page, kCode | PROT_WRITE) == 0;
    }
    if (kind == "memfd") {
        const int fd = ::memfd_create("code", MFD_CLOEXEC);
        return fd >= 0 && ::ftruncate(fd, static_cast<off_t>(page)) == 0 &&
               ::mmap(nullptr, page, kCode, MAP_PRIVATE, fd, 0) != MAP_FAILED;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs(
            "usage: code-mapping-client none|anonymous|writable-then-executable|heap|memfd\n",
            stderr);
        return 2;
    }
    if (!mapCode(argv[1], static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)))) {
        std::perror(argv[1]);
        return 3;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    quillfen::kSocketPath.copy(address.sun_path, sizeof(address.sun_path) - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        std::perror("connect");
        return 1;
    }
    // A refused caller may be answered before its line is sent: the send then fails with
    // EPIPE, and the reply is read all the same.
    ::send(fd, "PING\n", 5, MSG_NOSIGNAL);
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
