// A stand-in client for the running-code tests: it first gives itself executable memory of
// the kind its argument names, then sends "PING" to the daemon and prints the reply. It links
// nothing of ours, so that its own mappings are the executable and the system's libraries.
// Two kinds wait for a line on standard input, so that a test can act on the running client:
// "two-threads" prints the id of its second thread first, "ping-twice" waits between two PINGs.
// "inherited-descriptor" maps the file it inherited as descriptor 3, as a library handed to it.
// A second argument names a library that it loads first with dlopen, as a plugin: installed
// set-group-ID, the client runs in secure-execution mode, where the loader ignores LD_PRELOAD,
// so loading the code itself is how a test puts a library into it.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "base/constants.h"

namespace {

// Never called: its page is the one a kind below writes to.
__attribute__((noinline)) int pageToPatch() {
    return 42;
}

// The start of the page that holds `address`.
void* pageOf(const void* address, std::size_t page) {
    return reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(address) & ~(page - 1));
}

// A worker that only waits; its existence makes the client a two-thread process.
void* waitForever(void* tidOut) {
    *static_cast<pid_t*>(tidOut) = static_cast<pid_t>(::syscall(SYS_gettid));
    for (;;) {
        ::pause();
    }
}

bool waitForLine() {
    char c = 0;
    while (::read(STDIN_FILENO, &c, 1) == 1) {
        if (c == '\n') {
            return true;
        }
    }
    return false;
}

bool mapCode(std::string_view kind, std::size_t page) {
    constexpr int kCode = PROT_READ | PROT_EXEC;
    if (kind == "none" || kind == "ping-twice") {
        return true;
    }
    if (kind == "patch-code-page") {
        // Writes the byte that is there already: the page is then a private copy, unchanged
        // in content, and the client runs on as before.
        void* target = pageOf(reinterpret_cast<const void*>(&pageToPatch), page);
        if (::mprotect(target, page, kCode | PROT_WRITE) != 0) {
            return false;
        }
        auto* byte = static_cast<volatile unsigned char*>(target);
        *byte = *byte;
        return ::mprotect(target, page, kCode) == 0;
    }
    if (kind == "write-proc-mem") {
        // The same through /proc/self/mem, into a page of the C library that stays r-x.
        void* strfry = ::dlsym(RTLD_DEFAULT, "strfry");
        const int mem = ::open("/proc/self/mem", O_RDWR | O_CLOEXEC);
        if (strfry == nullptr || mem < 0) {
            return false;
        }
        const auto at = static_cast<off_t>(reinterpret_cast<std::uintptr_t>(pageOf(strfry, page)));
        unsigned char byte = 0;
        const bool written = ::pread(mem, &byte, 1, at) == 1 && ::pwrite(mem, &byte, 1, at) == 1;
        ::close(mem);
        return written;
    }
    if (kind == "two-threads") {
        static volatile pid_t tid = 0;
        pthread_t worker;
        if (::pthread_create(&worker, nullptr, waitForever, const_cast<pid_t*>(&tid)) != 0) {
            return false;
        }
        while (tid == 0) {
            ::usleep(1000);
        }
        std::printf("%d\n", static_cast<int>(tid));
        std::fflush(stdout);
        return waitForLine();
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
    if (kind == "inherited-descriptor") {
        // Only the mapping keeps the file afterwards, as with a library that was loaded.
        const bool mapped = ::mmap(nullptr, page, kCode, MAP_PRIVATE, 3, 0) != MAP_FAILED;
        return ::close(3) == 0 && mapped;
    }
    if (kind == "memfd") {
        const int fd = ::memfd_create("code", MFD_CLOEXEC);
        return fd >= 0 && ::ftruncate(fd, static_cast<off_t>(page)) == 0 &&
               ::mmap(nullptr, page, kCode, MAP_PRIVATE, fd, 0) != MAP_FAILED;
    }
    return false;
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

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fputs(
            "usage: code-mapping-client none|anonymous|writable-then-executable|heap|memfd|"
            "patch-code-page|write-proc-mem|two-threads|ping-twice|inherited-descriptor "
            "[LIBRARY]\n",
            stderr);
        return 2;
    }
    if (argc == 3 && ::dlopen(argv[2], RTLD_NOW) == nullptr) {
        std::fprintf(stderr, "dlopen %s: %s\n", argv[2], ::dlerror());
        return 3;
    }
    if (!mapCode(argv[1], static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)))) {
        std::perror(argv[1]);
        return 3;
    }
    if (std::string_view(argv[1]) != "ping-twice") {
        return ping();
    }
    if (const int status = ping(); status != 0) {
        return status;
    }
    return waitForLine() ? ping() : 1;
}
