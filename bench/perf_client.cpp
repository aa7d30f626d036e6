// The benchmark's looping client: N connections, each one request line and its reply,
// timed from connect to close; prints one duration in nanoseconds per line. It is signed
// like the real client, so the daemon's caller check runs on every connection.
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
#include <vector>

#include "util/write_all.h"

// The large variants link an object that holds kPad in .rodata, so their executable and
// with it the signed bytes grow; the small one links a one-byte kPad.
extern const unsigned char kPad[];
extern const std::size_t kPadSize;

namespace {

using quillfen::writeAll;

std::int64_t nowNanoseconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// One round trip; false when the reply does not begin with expected or has no line feed.
bool roundTrip(const sockaddr_un& address, std::string_view request, std::string_view expected,
               std::vector<char>& buffer, std::size_t* replySize) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
              writeAll(fd, request) == 0;
    std::size_t size = 0;
    bool complete = false;
    while (ok) {
        if (size == buffer.size()) {
            buffer.resize(buffer.size() * 2);
        }
        const ssize_t n = ::read(fd, buffer.data() + size, buffer.size() - size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        // Only the new bytes can hold the line feed.
        if (std::memchr(buffer.data() + size, '\n', static_cast<std::size_t>(n)) != nullptr) {
            complete = true;
        }
        size += static_cast<std::size_t>(n);
        if (complete) {
            break;
        }
    }
    ::close(fd);
    *replySize = size;
    return ok && complete && size >= expected.size() &&
           std::string_view(buffer.data(), expected.size()) == expected;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fputs("usage: quillfen-bench-client SOCKET COUNT LINE EXPECTED-PREFIX\n", stderr);
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    const std::string socketPath = argv[1];
    const long count = std::strtol(argv[2], nullptr, 10);
    const std::string request = std::string(argv[3]) + "\n";
    const std::string_view expected = argv[4];

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof(address.sun_path) || count <= 0) {
        std::fputs("quillfen-bench-client: bad socket path or count\n", stderr);
        return 2;
    }
    std::memcpy(address.sun_path, socketPath.data(), socketPath.size());

    std::vector<char> buffer(1 << 16);
    std::vector<std::int64_t> durations;
    durations.reserve(static_cast<std::size_t>(count));
    std::size_t replySize = 0;
    for (long i = 0; i < count; ++i) {
        const std::int64_t start = nowNanoseconds();
        if (!roundTrip(address, request, expected, buffer, &replySize)) {
            std::fprintf(stderr, "quillfen-bench-client: connection %ld: unexpected reply: %.*s\n",
                         i, static_cast<int>(std::min<std::size_t>(replySize, 200)), buffer.data());
            return 1;
        }
        durations.push_back(nowNanoseconds() - start);
    }
    std::string out;
    for (std::int64_t d : durations) {
        out += std::to_string(d);
        out += '\n';
    }
    // Keeps the pad referenced, and tells the driver how big the reply was.
    std::fprintf(stderr, "reply %zu bytes, pad %zu bytes (%u)\n", replySize, kPadSize,
                 static_cast<unsigned>(kPad[0]));
    return writeAll(STDOUT_FILENO, out) == 0 ? 0 : 1;
}
