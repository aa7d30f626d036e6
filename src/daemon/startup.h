// Process start-up and the accept loop of the daemon.
#pragma once

#include <string_view>

#include "platform/security.h"

namespace quillfen {

// The listening socket: the daemon's one mutable global, written once by runDaemon.
extern int listenFD;

// Clears the environment, keeps OpenSSL from loading a configuration, sets every signal
// to its default but SIGPIPE (ignored) with only SIGCHLD blocked (it is read through a
// signalfd, so that leftovers are reaped as they end), makes the daemon the subreaper
// of what its tools leave, compiles the requirement, creates the listening socket at the path,
// logs the start line and serves connections forever. Returns only when start-up
// fails, with the exit status 1; main passes the build-time requirement and path.
int runDaemon(std::string_view requirementText, std::string_view socketPath);

}  // namespace quillfen
