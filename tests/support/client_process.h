// Clients run inside the daemon's mount namespace, as the client application would be
// on the daemon's host: a forked child joins the namespace and execs the client.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon_process.h"
#include "support/test_files.h"
#include "util/unique_fd.h"

namespace quillfen::testing {

struct ClientOptions {
    // PTRACE_TRACEME before exec; the harness then resumes every stop of the client.
    bool traced = false;
    // Drop to this user id (and group id) after joining the namespace. No word of the
    // command may then name a file of the checkout or the build tree: see reachableCopy.
    std::optional<uid_t> runAs;
};

// Copies a file of the build tree (a program, a library to load) into dir, made 0755, for a
// client run as another user: that user may not enter the checkout at all (a root user's
// clone under /root is 0700). The copy's path, or nothing after a reported failure.
std::optional<std::string> reachableCopy(const TempDir& dir, const std::string& file);

// Owner of one client process, with pipes to its standard streams; killed and reaped
// when the owner goes.
struct Client {
    pid_t pid = -1;
    bool traced = false;
    UniqueFd in;   // its standard input
    UniqueFd out;  // its standard output
    UniqueFd err;  // its standard error

    Client() = default;
    Client(Client&& other) noexcept;
    Client& operator=(Client&&) = delete;
    ~Client();
};

struct ClientResult {
    std::optional<int> exitStatus;  // exit code, 128 + signal; nothing on time-out
    std::string out;
    std::string err;
};

Client startClient(const Daemon& daemon, const std::string& binary,
                   const std::vector<std::string>& args, const ClientOptions& options = {});

// Closes its stdin, then collects its output until it ends (resuming ptrace stops).
ClientResult finishClient(Client& client, Seconds timeout = Seconds(20));

// Until it is stopped or destroyed, sends a space to a "--relay" client's stdin every half
// second: a verified caller that holds the daemon this way is not let go at the daemon's
// two-second silence bound, however long the test (or a loaded machine) takes to set up
// what comes next. The line's own deadline still ends it. Stop it before finishClient.
std::jthread keepHolding(Client& holder);

// Kills the client at once and reaps it.
void killClient(Client& client);

// Starts the client, writes `input` to its stdin, and finishes it.
ClientResult runClient(const Daemon& daemon, const std::string& binary,
                       const std::vector<std::string>& args, const std::string& input = "",
                       const ClientOptions& options = {});

// A table row for runs of the client: its arguments and what it must hand on.
struct ClientCase {
    const char* name;
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int exitStatus;
};

// Runs the client once per case and checks its streams and exit status.
void expectClientRuns(const Daemon& daemon, const std::string& binary,
                      const std::vector<ClientCase>& cases);

}  // namespace quillfen::testing
