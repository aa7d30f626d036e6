// The real daemon binary, run in a mount namespace of its own with a fresh /run, so tests
// never touch the host's socket and may run in parallel. What the launcher returns as
// text is reported here as a test failure.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "support/daemon_launcher.h"
#include "support/test_files.h"
#include "util/unique_fd.h"

namespace quillfen::testing {

struct DaemonOptions {
    // Leave a socket file nobody listens on where the daemon will bind.
    bool staleSocketFile = false;
    // Run it as the first process of a pid namespace of its own, with that namespace's /proc.
    bool privatePidNamespace = false;
    // A seccomp filter makes getsockopt(SO_PEERPIDFD) fail with ENOPROTOOPT, as before 6.5.
    bool withoutPeerPidfd = false;
};

// Starts QUILLFEN_BIN_DIR/quillfen-helper-test and waits for its start line; pid stays -1
// (after a test failure) when it could not be started or did not announce itself.
Daemon startDaemon(const DaemonOptions& options = {});

// launchDaemon with every failure reported to the running test.
Daemon startDaemonWith(const LaunchOptions& options);

// The socket as the test process reaches it, through the daemon's own root.
std::string socketPathFromOutside(const Daemon& daemon);

// A plain, unsigned connection from the test process itself.
UniqueFd connectRaw(const Daemon& daemon);

// The log lines of the caller check ("appelant refusé ...", "jeton d'audit ...").
std::string callerCheckLines(const std::string& log);

}  // namespace quillfen::testing
