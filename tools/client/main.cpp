// quillfen-helper-client: how the client application talks to the daemon, one request
// per connection, through libquillfen-helper-client. Tests sign and run it; it is also
// the demo's client.
#include <getopt.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/constants.h"
#include "quillfen/helper_client.h"
#include "util/errno_text.h"
#include "util/write_all.h"

namespace {

using quillfen::errnoText;
using quillfen::writeAll;

namespace qc = quillfen::client;

// The exit statuses of exec, after timeout(1) and env(1), so that a script tells the
// tool's own status from what happened around it.
constexpr int kExitLineFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitTimedOut = 124;
constexpr int kExitRefused = 125;
constexpr int kExitNotRunnable = 126;
constexpr int kExitSignalBase = 128;

constexpr std::string_view kUsage =
    "utilisation : quillfen-helper-client [--socket CHEMIN] [--] LIGNE\n"
    "              quillfen-helper-client [--socket CHEMIN] --relay\n"
    "              quillfen-helper-client [--socket CHEMIN] exec [--timeout N] -- CHEMIN "
    "[ARG...]\n"
    "              quillfen-helper-client -h | --help | -V | --version\n"
    "\n"
    "LIGNE est envoyée telle quelle au démon et sa réponse imprimée ; statut 0 dès qu'une\n"
    "réponse est venue, 1 sinon. Une LIGNE qui commence par - suit --. --relay copie\n"
    "l'entrée standard vers le démon et sa réponse vers la sortie standard, avec le même\n"
    "statut.\n"
    "exec fait lancer CHEMIN par le démon avec les arguments ARG ; N est un nombre entier\n"
    "de secondes (ramené à 1..600, 60 par défaut). Les deux sorties de l'outil sont\n"
    "imprimées, et le statut est :\n"
    "  celui de l'outil, quand il s'est terminé de lui-même ;\n"
    "  124    délai dépassé : le démon a arrêté l'outil ;\n"
    "  125    requête refusée ou rejetée, démon injoignable, ou arguments invalides ;\n"
    "  126    outil impossible à lancer ;\n"
    "  128+N  outil interrompu par le signal N.\n"
    "Statut 2 : utilisation incorrecte.\n";

void printError(const std::string& message) {
    std::fputs(("quillfen-helper-client : " + message + "\n").c_str(), stderr);
}

int usageError() {
    std::fputs(kUsage.data(), stderr);
    return kExitUsage;
}

int usageError(const std::string& message) {
    printError(message);
    return usageError();
}

int runLine(const qc::Options& options, const std::string& line) {
    qc::Result<qc::Connection> connection = qc::connect(options);
    if (!connection) {
        printError(qc::describe(connection.failure));
        return kExitLineFailed;
    }
    const qc::Result<std::string> reply =
        qc::request(std::move(*connection.value), line, options.replyTimeout);
    if (!reply) {
        printError(qc::describe(reply.failure));
        return kExitLineFailed;
    }
    writeAll(STDOUT_FILENO, *reply.value + "\n");
    return 0;
}

// Copies stdin to the socket as bytes arrive, half-closing at EOF, and the daemon's
// bytes to stdout until it closes: tests control content and timing through a pipe. A
// reply came once a line feed did.
int runRelay(const qc::Options& options) {
    qc::Result<qc::Connection> connection = qc::connect(options);
    if (!connection) {
        printError(qc::describe(connection.failure));
        return kExitLineFailed;
    }
    const int fd = connection.value->fd();
    // The relay is paced by its input alone: no send time-out once connected.
    const timeval none{};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof(none));
    bool sending = true;
    bool replied = false;
    char chunk[65536];
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {sending ? STDIN_FILENO : -1, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            printError(errnoText("poll() a échoué", errno));
            return kExitLineFailed;
        }
        if (fds[1].revents != 0) {
            const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof(chunk));
            if (n > 0) {
                // Once the daemon stops reading, the rest of stdin has nowhere to go.
                sending = writeAll(fd, std::string_view(chunk, static_cast<std::size_t>(n))) == 0;
            } else if (n == 0 || errno != EINTR) {
                ::shutdown(fd, SHUT_WR);
                sending = false;
            }
        }
        if (fds[0].revents != 0) {
            const ssize_t n = ::read(fd, chunk, sizeof(chunk));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return replied ? 0 : kExitLineFailed;
            }
            const std::string_view bytes(chunk, static_cast<std::size_t>(n));
            replied = replied || bytes.find('\n') != std::string_view::npos;
            writeAll(STDOUT_FILENO, bytes);
        }
    }
}

// A whole number of seconds, as the daemon reads it: digits with an optional minus sign,
// nothing else. "1.9" would otherwise be sent as 1.
std::optional<std::int64_t> parseWholeSeconds(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

int runExec(const qc::Options& options, const std::vector<std::string>& words) {
    std::optional<std::chrono::seconds> timeout;
    std::size_t i = 0;
    if (i < words.size() && words[i] == "--timeout") {
        if (i + 1 >= words.size()) {
            std::fputs(kUsage.data(), stderr);
            return kExitRefused;
        }
        const std::optional<std::int64_t> seconds = parseWholeSeconds(words[i + 1]);
        if (!seconds) {
            printError("durée invalide : " + words[i + 1]);
            return kExitRefused;
        }
        timeout = std::chrono::seconds(*seconds);
        i += 2;
    }
    if (i >= words.size() || words[i] != "--" || i + 1 >= words.size()) {
        std::fputs(kUsage.data(), stderr);
        return kExitRefused;
    }
    const std::vector<std::string> args(words.begin() + static_cast<long>(i) + 2, words.end());
    const qc::Result<qc::ExecResult> run = qc::exec(words[i + 1], args, timeout, options);
    if (!run) {
        // The daemon's word stands as it came; what failed on the way to it is ours.
        if (run.failure.kind == qc::FailureKind::transport ||
            run.failure.kind == qc::FailureKind::protocol) {
            printError(qc::describe(run.failure));
        } else {
            writeAll(STDERR_FILENO, qc::describe(run.failure) + "\n");
        }
        return run.failure.kind == qc::FailureKind::notRunnable ? kExitNotRunnable : kExitRefused;
    }
    writeAll(STDOUT_FILENO, run.value->standardOutput);
    writeAll(STDERR_FILENO, run.value->standardError);
    if (!run.value->note.empty()) {
        writeAll(STDERR_FILENO, "\n" + run.value->note + "\n");
    }
    switch (run.value->ending) {
        case qc::Ending::exited:
            return run.value->exitStatus;
        case qc::Ending::timedOut:
            return kExitTimedOut;
        case qc::Ending::signaled:
            break;
    }
    return kExitSignalBase + run.value->signal;
}

}  // namespace

// The options stop at the first word that is not one (the LINE, or exec), so that
// whatever follows is the request's: a LINE that begins with "-" follows "--".
int main(int argc, char** argv) {
    // The daemon closes the connection after its one reply; a late write must fail, not kill.
    std::signal(SIGPIPE, SIG_IGN);
    constexpr int kSocketOption = 1;
    constexpr int kRelayOption = 2;
    static const option kOptions[] = {
        {"socket", required_argument, nullptr, kSocketOption},
        {"relay", no_argument, nullptr, kRelayOption},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    qc::Options options;
    bool relay = false;
    // Our own messages, in French like the rest, instead of getopt's.
    opterr = 0;
    for (;;) {
        const int previous = optind;
        const int choice = ::getopt_long(argc, argv, "+:hV", kOptions, nullptr);
        if (choice == -1) {
            break;
        }
        switch (choice) {
            case kSocketOption:
                options.socketPath = optarg;
                break;
            case kRelayOption:
                relay = true;
                break;
            case 'h':
                return writeAll(STDOUT_FILENO, kUsage) == 0 ? 0 : kExitLineFailed;
            case 'V': {
                const std::string text = "quillfen-helper-client (QuillfenHelper) " +
                                         std::string(quillfen::kHelperVersion) + "\n";
                return writeAll(STDOUT_FILENO, text) == 0 ? 0 : kExitLineFailed;
            }
            case ':':
                return usageError("argument manquant pour " + std::string(argv[previous]));
            default:
                return usageError("option inconnue : " + std::string(argv[previous]));
        }
    }
    const std::vector<std::string> words(argv + optind, argv + argc);
    if (relay) {
        return words.empty() ? runRelay(options) : usageError();
    }
    if (words.empty()) {
        return usageError();
    }
    if (words[0] == "exec") {
        return runExec(options, std::vector<std::string>(words.begin() + 1, words.end()));
    }
    if (words.size() != 1) {
        return usageError();
    }
    return runLine(options, words[0]);
}
