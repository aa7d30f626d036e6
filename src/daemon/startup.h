// Process start-up and the accept loop of the daemon.
#pragma once

#include <string_view>

#include "platform/code_signing.h"

namespace quillfen {

// The listening socket: the daemon's one mutable global, written once by runDaemon.
extern int listenFD;

// Ignores SIGPIPE, compiles the requirement, creates the listening socket at the path,
// logs the start line and serves connections forever. Returns only when start-up
// fails, with the exit status 1; main passes the build-time requirement and path.
int runDaemon(std::string_view requirementText, std::string_view socketPath);

// Accepts connections on listenFD one after another; never returns.
// caches, when given, carry what earlier caller checks proved (verification_caches.h).
[[noreturn]] void acceptLoop(const platform::Requirement& requirement,
                             platform::VerificationCaches* caches = nullptr);

}  // namespace quillfen
