// quillfen-helper-client: how the client application talks to the daemon, one request
// per connection. Tests sign and run it; it is also the demo's client.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/constants.h"
#include "platform/unique_fd.h"

namespace {

using quillfen::UniqueFd;

constexpr std::string_view kUsage =
    "utilisation : quillfen-helper-client [--socket CHEMIN] LIGNE\n"
    "              quillfen-helper-client [--socket CHEMIN] --relay\n"
    "              quillfen-helper-client [--socket CHEMIN] exec [--timeout N] -- CHEMIN "
    "[ARG...]\n";

void printError(const std::string& message) {
    std::fputs(("quillfen-helper-client : " + message + "\n").c_str(), stderr);
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

UniqueFd connectTo(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) {
        printError("chemin du socket trop long : " + path);
        return UniqueFd();
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        printError("socket() a échoué, errno " + std::to_string(errno));
        return UniqueFd();
    }
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        printError("connexion à " + path + " impossible, errno " + std::to_string(errno));
        return UniqueFd();
    }
    return fd;
}

// The reply line without its line feed; nothing when the daemon closed without a reply.
std::optional<std::string> readReplyLine(int fd) {
    std::string reply;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        reply.append(chunk, static_cast<std::size_t>(n));
        if (reply.find('\n') != std::string::npos) {
            break;
        }
    }
    const std::size_t lineFeed = reply.find('\n');
    if (lineFeed == std::string::npos) {
        return reply.empty() ? std::nullopt : std::optional<std::string>(reply);
    }
    return reply.substr(0, lineFeed);
}

std::optional<std::string> askDaemon(const std::string& socketPath, const std::string& line) {
    UniqueFd fd = connectTo(socketPath);
    if (!fd.valid()) {
        return std::nullopt;
    }
    // A refused caller is answered without being read, so the send may fail with EPIPE
    // while the reply is already waiting: the reply decides.
    const bool sent = writeAll(fd.get(), line + "\n");
    const int sendError = errno;
    std::optional<std::string> reply = readReplyLine(fd.get());
    if (!reply) {
        if (!sent) {
            printError("envoi impossible, errno " + std::to_string(sendError));
        }
        printError("le démon a fermé la connexion sans répondre");
    }
    return reply;
}

int runLine(const std::string& socketPath, const std::string& line) {
    const std::optional<std::string> reply = askDaemon(socketPath, line);
    if (!reply) {
        return 1;
    }
    writeAll(STDOUT_FILENO, *reply + "\n");
    return 0;
}

// Copies stdin to the socket as bytes arrive, half-closing at EOF, and the daemon's
// bytes to stdout until it closes: tests control content and timing through a pipe.
int runRelay(const std::string& socketPath) {
    UniqueFd fd = connectTo(socketPath);
    if (!fd.valid()) {
        return 1;
    }
    bool sending = true;
    char chunk[65536];
    for (;;) {
        pollfd fds[2] = {{fd.get(), POLLIN, 0}, {sending ? STDIN_FILENO : -1, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            printError("poll() a échoué, errno " + std::to_string(errno));
            return 1;
        }
        if (fds[1].revents != 0) {
            const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof(chunk));
            if (n > 0) {
                // Once the daemon stops reading, the rest of stdin has nowhere to go.
                sending = writeAll(fd.get(), std::string_view(chunk, static_cast<std::size_t>(n)));
            } else if (n == 0 || errno != EINTR) {
                ::shutdown(fd.get(), SHUT_WR);
                sending = false;
            }
        }
        if (fds[0].revents != 0) {
            const ssize_t n = ::read(fd.get(), chunk, sizeof(chunk));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return 0;
            }
            writeAll(STDOUT_FILENO, std::string_view(chunk, static_cast<std::size_t>(n)));
        }
    }
}

int runExec(const std::string& socketPath, const std::vector<std::string>& words) {
    std::optional<long long> timeout;
    std::size_t i = 0;
    if (i < words.size() && words[i] == "--timeout") {
        if (i + 1 >= words.size()) {
            std::fputs(kUsage.data(), stderr);
            return 2;
        }
        try {
            timeout = std::stoll(words[i + 1]);
        } catch (const std::exception&) {
            printError("durée invalide : " + words[i + 1]);
            return 2;
        }
        i += 2;
    }
    if (i >= words.size() || words[i] != "--" || i + 1 >= words.size()) {
        std::fputs(kUsage.data(), stderr);
        return 2;
    }
    nlohmann::json request = {
        {"path", words[i + 1]},
        {"args", std::vector<std::string>(words.begin() + static_cast<long>(i) + 2, words.end())}};
    if (timeout) {
        request["timeout"] = *timeout;
    }
    std::string line;
    try {
        line = request.dump();
    } catch (const nlohmann::json::exception&) {
        printError("requête impossible à encoder (UTF-8 invalide)");
        return 1;
    }

    const std::optional<std::string> reply = askDaemon(socketPath, line);
    if (!reply) {
        return 1;
    }
    const nlohmann::json response = nlohmann::json::parse(*reply, nullptr, false);
    if (!response.is_object() || !response.contains("status") ||
        !response["status"].is_number_integer() || !response.contains("stdout") ||
        !response["stdout"].is_string() || !response.contains("stderr") ||
        !response["stderr"].is_string()) {
        writeAll(STDERR_FILENO, *reply + "\n");
        return 1;
    }
    const long long status = response["status"].get<long long>();
    std::string err = response["stderr"].get<std::string>();
    // With -1 the text is the daemon's own message, which carries no line feed.
    if (status == -1 && !err.empty() && err.back() != '\n') {
        err.push_back('\n');
    }
    writeAll(STDOUT_FILENO, response["stdout"].get<std::string>());
    writeAll(STDERR_FILENO, err);
    return status >= 0 && status <= 255 ? static_cast<int>(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // The daemon closes the connection after its one reply; a late write must fail, not kill.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> words(argv + 1, argv + argc);
    std::string socketPath(quillfen::kSocketPath);
    std::size_t i = 0;
    if (i + 1 < words.size() && words[i] == "--socket") {
        socketPath = words[i + 1];
        i += 2;
    }
    if (i >= words.size()) {
        std::fputs(kUsage.data(), stderr);
        return 2;
    }
    if (words[i] == "--relay" && i + 1 == words.size()) {
        return runRelay(socketPath);
    }
    if (words[i] == "exec") {
        return runExec(socketPath, std::vector<std::string>(
                                       words.begin() + static_cast<long>(i) + 1, words.end()));
    }
    if (i + 1 != words.size()) {
        std::fputs(kUsage.data(), stderr);
        return 2;
    }
    return runLine(socketPath, words[i]);
}
