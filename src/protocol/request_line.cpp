// readRequest and sendResponse, with the socket time-outs that bound them.
#include "protocol/request_line.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>

#include "base/constants.h"
#include "text/utf8.h"

namespace quillfen {

namespace {

constexpr std::size_t kReadChunkSize = 4096;

void setTimeout(int fd, int option, int seconds) {
    timeval value{};
    value.tv_sec = seconds;
    value.tv_usec = 0;
    ::setsockopt(fd, SOL_SOCKET, option, &value, sizeof(value));
}

}  // namespace

void setReadTimeout(int fd, int seconds) {
    setTimeout(fd, SO_RCVTIMEO, seconds);
}

void setWriteTimeout(int fd, int seconds) {
    setTimeout(fd, SO_SNDTIMEO, seconds);
}

std::optional<std::string> readRequest(int fd, int silenceSeconds) {
    // The receive time-out bounds each read, so a caller that sends a byte before each
    // expiry would hold the single-threaded daemon for up to 65536 of them; the line as a
    // whole gets kRequestDeadlineSeconds. Each wait is the shorter of what is left of that
    // and the silence bound, which keeps bounding silence as before.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(kRequestDeadlineSeconds);
    const bool silenceBounded = silenceSeconds > 0;
    const auto silenceLimit =
        std::chrono::milliseconds(std::chrono::seconds(std::max(silenceSeconds, 0)));
    return readRequestFrom([&](char* buffer, std::size_t size) -> ssize_t {
        // The line is usually there already: taken without a wait. Anything else (nothing
        // yet, an interrupted call, a descriptor that is no socket) waits and reads below.
        if (const ssize_t ready = ::recv(fd, buffer, size, MSG_DONTWAIT); ready >= 0) {
            return ready;
        }
        const auto silenceEnds = std::chrono::steady_clock::now() + silenceLimit;
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
            if (silenceBounded) {
                wait =
                    std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(silenceEnds - now));
            }
            if (wait.count() <= 0) {
                return -1;
            }
            pollfd entry{fd, POLLIN, 0};
            const int ready = ::poll(&entry, 1, static_cast<int>(wait.count()));
            // A signal (the caller-check caches' lease-break handler) cuts poll short
            // whatever SA_RESTART says: wait again for what is left of both bounds.
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready <= 0) {
                return -1;  // the deadline or the silence passed, or poll failed
            }
            const ssize_t n = ::read(fd, buffer, size);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return n;
        }
    });
}

std::optional<std::string> readRequestFrom(const std::function<ssize_t(char*, std::size_t)>& read) {
    std::array<char, kReadChunkSize> chunk{};
    std::string accumulated;
    // Tested before every read, so a client that streams bytes without a line feed is
    // refused as soon as it passes the limit, not at the time-out or the end of stream.
    while (accumulated.size() <= kMaxRequestLength) {
        const ssize_t n = read(chunk.data(), chunk.size());
        if (n <= 0) {
            return std::nullopt;
        }
        accumulated.append(chunk.data(), static_cast<std::size_t>(n));
        const std::size_t lineFeed = accumulated.find('\n');
        if (lineFeed == std::string::npos) {
            continue;
        }
        std::string_view line(accumulated.data(), lineFeed);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (line.size() > kMaxRequestLength) {
            return std::nullopt;
        }
        return decodeUtf8Lossy(line);
    }
    return std::nullopt;
}

void sendResponse(int fd, std::string_view text, int budgetSeconds) {
    // The send time-out set on the connection bounds the whole reply. A blocking write
    // restarts that time-out whenever the peer makes a little room, so a client that
    // reads a few bytes now and then could hold the daemon for good; sending without
    // blocking and waiting with poll against one deadline cannot be stretched.
    const bool bounded = budgetSeconds > 0;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(std::max(budgetSeconds, 0));

    // The line feed goes out with the text, without copying a reply of megabytes.
    static constexpr char kLineFeed = '\n';
    std::string_view pending[] = {text, std::string_view(&kLineFeed, 1)};
    while (!pending[0].empty() || !pending[1].empty()) {
        iovec parts[2];
        msghdr message{};
        message.msg_iov = parts;
        for (const std::string_view& part : pending) {
            if (!part.empty()) {
                parts[message.msg_iovlen].iov_base = const_cast<char*>(part.data());
                parts[message.msg_iovlen].iov_len = part.size();
                ++message.msg_iovlen;
            }
        }
        const ssize_t n = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            std::size_t written = static_cast<std::size_t>(n);
            for (std::string_view& part : pending) {
                const std::size_t taken = std::min(written, part.size());
                part.remove_prefix(taken);
                written -= taken;
            }
            continue;
        }
        // Any failure but a full socket buffer or a signal ends the sending.
        const int error = n < 0 ? errno : 0;
        if (error == EINTR) {
            continue;
        }
        if (n == 0 || (error != EAGAIN && error != EWOULDBLOCK)) {
            return;
        }
        int waitMilliseconds = -1;
        if (bounded) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return;
            }
            waitMilliseconds = static_cast<int>(left.count());
        }
        pollfd entry{fd, POLLOUT, 0};
        const int ready = ::poll(&entry, 1, waitMilliseconds);
        if (ready < 0 && errno == EINTR) {
            continue;  // a signal (a broken lease): wait again for what is left
        }
        if (ready <= 0) {
            return;  // the time-out passed, or poll failed
        }
    }
}

}  // namespace quillfen
