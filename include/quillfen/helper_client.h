// libquillfen-helper-client: how an application talks to quillfen-helper, the daemon that
// runs tools as root for the one signed client. One request per connection; every call
// returns its failure as a value and never throws.
//
// The functions keep no state between calls and may be called from several threads at
// once. They never raise SIGPIPE (writes use MSG_NOSIGNAL) and leave signal dispositions
// alone; a call interrupted by a signal carries on within its time-out.
//
// The daemon serves a caller only when the code-signature check of the calling process
// holds, so the program that links this library must be the signed client itself. The
// static library (CMake: find_package(QuillfenHelperClient), QuillfenHelper::client;
// pkg-config: quillfen-helper-client) keeps the library's code under the program's own
// signature. The shared one (QuillfenHelper::client_shared, -lquillfen-helper-client) is
// admitted only from a system directory, owned by root and writable by nobody else.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// This header's version, the project's: a program built against a later one can test
// for what it needs before using it.
#define QUILLFEN_CLIENT_VERSION_MAJOR 1
#define QUILLFEN_CLIENT_VERSION_MINOR 0

#define QUILLFEN_CLIENT_API __attribute__((visibility("default")))

namespace quillfen::client {

// What went wrong, when a call has no value.
enum class FailureKind {
    // The socket could not be made, reached, written or read, or the reply did not come in
    // time; Failure::error holds the errno (ETIMEDOUT for a time-out; for a daemon that
    // closed without replying, ECONNRESET, or EPIPE when it closed before the request was
    // sent; ENAMETOOLONG for a socket path that does not fit a Unix socket address, ENOENT
    // or ECONNREFUSED for no daemon at the path).
    transport,
    // The reply breaks the protocol: not one line, longer than any reply can be, not
    // UTF-8, not the reply the request calls for, or an exec object with a member missing,
    // of the wrong type, duplicated or unknown. Failure::text says which.
    protocol,
    // "ERROR unauthorized": the daemon refused the calling process (see above).
    unauthorized,
    // "ERROR invalid request": the daemon got no acceptable request line in time.
    invalidRequest,
    // "ERROR unknown request": the line named no command.
    unknownRequest,
    // The daemon answered an exec request with status -1 and its own message, held in
    // Failure::text: the request is malformed (such as "requête JSON invalide") or the
    // daemon could not run it (such as "fichiers temporaires impossibles à créer").
    rejected,
    // As rejected, for a tool that could not be started: "exécutable introuvable : PATH"
    // or "lancement impossible : " and the system's reason.
    notRunnable,
};

// Which of the daemon's four fixed rejections of an exec request a rejected or notRunnable
// failure is, so that a program can act on it without matching the French text.
enum class RejectionKind {
    // Any other failure, and a rejection with another text (such as "fichiers temporaires
    // impossibles à créer" or "lancement impossible : …").
    none,
    invalidJson,         // "requête JSON invalide" (rejected)
    badPath,             // "\"path\" absent ou non absolu" (rejected)
    executableNotFound,  // "exécutable introuvable : PATH" (notRunnable)
    badArgs,             // "\"args\" doit être un tableau de chaînes" (rejected)
};

struct Failure {
    FailureKind kind = FailureKind::protocol;
    // The errno of a transport failure; 0 otherwise.
    int error = 0;
    // The daemon's message for rejected and notRunnable; for transport and protocol, what
    // failed; empty for the three fixed ERROR replies.
    std::string text;
    // For rejected and notRunnable, which fixed rejection the text is; none otherwise.
    RejectionKind rejection = RejectionKind::none;
};

// A value, or the failure that stands in its place.
template <typename T>
struct Result {
    std::optional<T> value;
    Failure failure;  // meaningful only when value is empty
    explicit operator bool() const noexcept { return value.has_value(); }
};

struct Options {
    // The daemon's socket; empty means /var/run/quillfen.helper.sock.
    std::string socketPath;
    // How long connect() waits, while the daemon's backlog is full, for a place in it.
    std::chrono::milliseconds connectTimeout{5000};
    // How long a call waits for the whole reply after its request is sent; exec() adds the
    // tool's time-out to it. The daemon serves one connection at a time, so a request may
    // wait behind another caller's tool: raise it when such a wait is expected.
    std::chrono::milliseconds replyTimeout{30000};
};

// Owner of one connection to the daemon: its descriptor is closed exactly once. Opened
// close-on-exec, so a program this process starts never holds the connection.
class QUILLFEN_CLIENT_API Connection {
  public:
    Connection() = default;
    explicit Connection(int fd) noexcept : fd_(fd) {}
    Connection(Connection&& other) noexcept : fd_(other.release()) {}
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // The descriptor, still owned; -1 when there is none.
    int fd() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    // Hands the descriptor over to the caller, who closes it; the owner is then empty.
    int release() noexcept;

  private:
    int fd_ = -1;
};

// The reply to PING.
struct Pong {
    std::uint32_t uid = 0;  // the user id the daemon runs as
};

// The reply to RESTART: the daemon has ended, and what started it starts it again.
struct Restarted {};

// How a tool's run ended.
enum class Ending {
    exited,    // on its own; ExecResult::exitStatus holds its code
    signaled,  // ended by a signal; ExecResult::signal holds its number
    timedOut,  // killed at its deadline; ExecResult::timeoutSeconds holds the deadline
};

// The run of one tool, as the daemon reports it.
struct ExecResult {
    Ending ending = Ending::exited;
    int exitStatus = 0;      // exited: 0 to 255
    int signal = 0;          // signaled: the signal's number
    int timeoutSeconds = 0;  // timedOut: the time-out that the daemon applied, in seconds
    // What the tool wrote, each stream up to 1,048,576 bytes as the daemon caps them;
    // invalid UTF-8 arrives as U+FFFD.
    std::string standardOutput;
    std::string standardError;  // the tool's own, without the daemon's note
    // The daemon's note for signaled and timedOut, without its leading line feed:
    // "[QuillfenHelper] délai de 5 s dépassé : commande arrêtée" or
    // "[QuillfenHelper] commande interrompue par le signal 15". Empty for exited.
    std::string note;
};

// Opens a close-on-exec connection to the daemon, waiting at most options.connectTimeout
// for room in its backlog. The daemon checks the caller as soon as it accepts, so the
// connection must be held, as this process, until the reply has come.
QUILLFEN_CLIENT_API Result<Connection> connect(const Options& options = {});

// Sends `line` and a line feed on the connection, then reads the one reply line, which it
// returns without its line feed; waits at most `replyTimeout` for the reply to end. The
// connection is used up: the daemon closes it after its reply. A line that holds a line
// feed is a protocol failure, and nothing is sent. Only the framing of the reply is
// checked: one UTF-8 line, up to the longest reply the daemon writes, then the end of the
// stream; the reply may be any text, an ERROR one included. A send that fails while the
// reply is already there (the daemon answers a refused caller without reading it) is no
// failure: the reply decides.
QUILLFEN_CLIENT_API Result<std::string> request(Connection connection, std::string_view line,
                                                std::chrono::milliseconds replyTimeout);

// PING: the daemon's user id.
QUILLFEN_CLIENT_API Result<Pong> ping(const Options& options = {});

// VERSION: the daemon's version text ("1").
QUILLFEN_CLIENT_API Result<std::string> version(const Options& options = {});

// RESTART: the daemon replies, then exits with status 0.
QUILLFEN_CLIENT_API Result<Restarted> restart(const Options& options = {});

// Runs the executable at the absolute `path` with `args` (argv[1] on) as root, with
// PATH=/usr/bin:/bin:/usr/sbin:/sbin as its only environment and standard input from
// /dev/null. `timeout` is clamped by the daemon to 1..600 seconds; without one the
// daemon applies 60. path and args must be UTF-8 (a protocol failure otherwise, nothing
// sent). A run that ended, however it ended, is a value; a refused or rejected request,
// a tool that could not start, and a broken transport are failures.
QUILLFEN_CLIENT_API Result<ExecResult> exec(std::string_view path,
                                            const std::vector<std::string>& args,
                                            std::optional<std::chrono::seconds> timeout = {},
                                            const Options& options = {});

// One line of French text for a failure, as quillfen-helper-client prints it: the
// daemon's message for rejected and notRunnable, its ERROR reply for the three fixed
// refusals, what failed with its errno and that errno's text for transport
// ("connexion à … impossible, errno 2 (No such file or directory)"), and for protocol
// "réponse non conforme du démon : " and what was wrong.
QUILLFEN_CLIENT_API std::string describe(const Failure& failure);

}  // namespace quillfen::client
