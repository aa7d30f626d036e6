// The real daemon binary, run in a mount namespace of its own with a fresh /run, so tests
// never touch the host's socket and may run in parallel.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"
#include "support/test_files.h"

namespace quillfen::testing {

inline constexpr std::string_view kStartLine =
    "QuillfenHelper: version 1 à l'écoute sur /var/run/quillfen.helper.sock, uid 0, "
    "contrôle de l'appelant actif\n";

struct DaemonOptions {
    // Leave a socket file nobody listens on where the daemon will bind.
    bool staleSocketFile = false;
    // Run it as the first process of a pid namespace of its own, with that namespace's /proc.
    bool privatePidNamespace = false;
    // A seccomp filter makes getsockopt(SO_PEERPIDFD) fail with ENOPROTOOPT, as before 6.5.
    bool withoutPeerPidfd = false;
};

// Owner of one daemon process: killed and reaped when the owner goes.
struct Daemon {
    pid_t pid = -1;
    UniqueFd log;                   // read end of the daemon's standard error
    std::string logText;            // what has been read from it so far
    std::optional<int> exitStatus;  // once reaped: the exit code, or 128 + signal

    Daemon() = default;
    Daemon(Daemon&& other) noexcept;
    Daemon& operator=(Daemon&&) = delete;
    ~Daemon();
};

// Starts QUILLFEN_BIN_DIR/quillfen-helper-test and waits for its start line; pid stays -1
// (after a test failure) when it could not be started or did not announce itself.
Daemon startDaemon(const DaemonOptions& options = {});

// Reads the log until it holds `needle` or the time passes; true when found.
bool waitForLog(Daemon& daemon, std::string_view needle, Seconds timeout = Seconds(10));

// The log as far as it has been written at this moment.
const std::string& currentLog(Daemon& daemon);

// Waits for the daemon to end; its exit status, or nothing when it still runs.
std::optional<int> waitForExit(Daemon& daemon, Seconds timeout);

// The socket as the test process reaches it, through the daemon's own root.
std::string socketPathFromOutside(const Daemon& daemon);

// A plain, unsigned connection from the test process itself.
UniqueFd connectRaw(const Daemon& daemon);

// The log lines of the caller check ("appelant refusé ...", "jeton d'audit ...").
std::string callerCheckLines(const std::string& log);

}  // namespace quillfen::testing
