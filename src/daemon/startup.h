// Process start-up and the accept loop of the daemon.
#pragma once

#include <string_view>

#include "platform/security.h"

namespace quillfen {

// The listening socket: the daemon's one mutable global, written once by runDaemon.
extern int listenFD;

// Clears the environment, keeps OpenSSL from loading a configuration, sets every signal
// to its default but SIGPIPE (ignored) with none blocked, makes the daemon the subreaper
// of what its tools leave, compiles the requirement, creates the listening socket at the path,
// logs the start line and serves connections forever. Returns only when start-up
// fails, with the exit status 1; main passes the build-time requirement and path.
int runDaemon(std::string_view requirementText, std::string_view socketPath);

// Accepts connections on listenFD one after another; never returns.
// caches, when given, carry what earlier caller checks proved (verification_caches.h).
[[noreturn]] void acceptLoop(const platform::Requirement& requirement,
                             platform::VerificationCaches* caches = nullptr);

}  // namespace quillfen
