// readRequest and sendResponse, with the socket time-outs that bound them.
#include "protocol/request_line.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>

#include "daemon/constants.h"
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

std::optional<std::string> readRequest(int fd) {
    return readRequestFrom(
        [fd](char* buffer, std::size_t size) { return ::read(fd, buffer, size); });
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

void sendResponse(int fd, std::string_view text) {
    std::string bytes(text);
    bytes.push_back('\n');
    std::string_view rest = bytes;
    while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n <= 0) {
            return;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace quillfen
