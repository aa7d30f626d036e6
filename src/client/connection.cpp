// The transport: one close-on-exec connection, one request line out, one reply read to
// the end of the stream, each step bounded in time.
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "base/constants.h"
#include "client/replies.h"
#include "util/errno_text.h"

namespace quillfen::client {

namespace {

using Clock = std::chrono::steady_clock;

timeval toTimeval(std::chrono::milliseconds duration) {
    // A zero time-out would mean none at all: the shortest wait stays one millisecond.
    const auto bounded = std::max(duration, std::chrono::milliseconds(1));
    timeval value{};
    value.tv_sec = static_cast<time_t>(bounded.count() / 1000);
    value.tv_usec = static_cast<suseconds_t>((bounded.count() % 1000) * 1000);
    return value;
}

int remainingMilliseconds(Clock::time_point deadline) {
    // Rounded up, so that a wait never ends before its deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// The error of the first write that failed, or 0 once every byte is out. MSG_NOSIGNAL: a
// daemon that already closed must not end the application with SIGPIPE.
int sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        const int error = n < 0 ? errno : 0;
        if (error == EINTR) {
            continue;
        }
        if (n <= 0) {
            return n < 0 ? error : EPIPE;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

}  // namespace

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        const int fd = other.release();
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }
    return *this;
}

Connection::~Connection() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

int Connection::release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

Result<Connection> connect(const Options& options) {
    const std::string path =
        options.socketPath.empty() ? std::string(kSocketPath) : options.socketPath;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) {
        return failed<Connection>(makeFailure(
            FailureKind::transport, "chemin du socket trop long : " + path, ENAMETOOLONG));
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    // Close-on-exec from the start, so no program started meanwhile by another thread of
    // the application inherits the connection.
    Connection connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!connection.valid()) {
        // Taken at once: building the text may allocate, and an allocation may set errno.
        const int error = errno;
        return failed<Connection>(
            makeFailure(FailureKind::transport, errnoText("socket() a échoué", error), error));
    }
    // Linux makes connect() on a Unix stream socket wait for room in a full backlog for as
    // long as the send time-out allows, then fail with EAGAIN: that is the bound here.
    const timeval wait = toTimeval(options.connectTimeout);
    ::setsockopt(connection.fd(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof(wait));
    const Clock::time_point deadline = Clock::now() + options.connectTimeout;
    for (;;) {
        if (::connect(connection.fd(), reinterpret_cast<const sockaddr*>(&address),
                      sizeof(address)) == 0) {
            return succeeded(std::move(connection));
        }
        int error = errno;
        // An interrupted wait leaves a Unix socket unconnected: try again in the time left.
        if (error == EINTR && remainingMilliseconds(deadline) > 0) {
            const timeval left =
                toTimeval(std::chrono::milliseconds(remainingMilliseconds(deadline)));
            ::setsockopt(connection.fd(), SOL_SOCKET, SO_SNDTIMEO, &left, sizeof(left));
            continue;
        }
        if (error == EAGAIN || error == EINTR) {
            error = ETIMEDOUT;
        }
        return failed<Connection>(
            makeFailure(FailureKind::transport,
                        errnoText("connexion à " + path + " impossible", error), error));
    }
}

Result<std::string> request(Connection connection, std::string_view line,
                            std::chrono::milliseconds replyTimeout) {
    if (!connection.valid()) {
        return failed<std::string>(
            makeFailure(FailureKind::transport, errnoText("connexion absente", EBADF), EBADF));
    }
    if (line.find('\n') != std::string_view::npos) {
        return failed<std::string>(
            makeFailure(FailureKind::protocol, "la requête contient un saut de ligne"));
    }
    // A refused caller is answered without being read, so the send may fail with EPIPE
    // while the reply already waits: the reply decides, and the connection is held until
    // it has come.
    const timeval sendWait = toTimeval(replyTimeout);
    ::setsockopt(connection.fd(), SOL_SOCKET, SO_SNDTIMEO, &sendWait, sizeof(sendWait));
    const int sendError = sendAll(connection.fd(), std::string(line) + "\n");

    const Clock::time_point deadline = Clock::now() + replyTimeout;
    std::string bytes;
    char chunk[65536];
    for (;;) {
        pollfd entry{connection.fd(), POLLIN, 0};
        const int ready = ::poll(&entry, 1, remainingMilliseconds(deadline));
        const int pollError = ready < 0 ? errno : 0;
        if (pollError == EINTR) {
            continue;
        }
        if (ready < 0) {
            return failed<std::string>(makeFailure(
                FailureKind::transport, errnoText("poll() a échoué", pollError), pollError));
        }
        if (ready == 0) {
            return failed<std::string>(
                makeFailure(FailureKind::transport,
                            errnoText("pas de réponse dans le délai", ETIMEDOUT), ETIMEDOUT));
        }
        const ssize_t n = ::read(connection.fd(), chunk, sizeof(chunk));
        const int readError = n < 0 ? errno : 0;
        if (readError == EINTR) {
            continue;
        }
        if (n < 0 && readError != ECONNRESET) {
            return failed<std::string>(makeFailure(
                FailureKind::transport, errnoText("lecture impossible", readError), readError));
        }
        if (n <= 0) {
            break;
        }
        bytes.append(chunk, static_cast<std::size_t>(n));
        // Past the longest reply and its line feed, nothing more can make it valid.
        if (bytes.size() > kMaxResponseLength + 1) {
            break;
        }
    }
    if (bytes.empty() && sendError != 0) {
        return failed<std::string>(makeFailure(
            FailureKind::transport, errnoText("envoi impossible", sendError), sendError));
    }
    return takeReplyLine(bytes);
}

}  // namespace quillfen::client
