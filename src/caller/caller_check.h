// Who may use the daemon: the compiled client requirement and the per-connection check.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/constants.h"
#include "base/step_times.h"
#include "platform/security.h"

namespace quillfen {

// Compiles the requirement text; nothing (after a log line) when it does not compile.
// A present result may still hold no object when the platform reported success
// without one; start-up refuses both.
std::optional<platform::RequirementRef> makeClientRequirement(std::string_view text);

// The audit token of the process at the other end of the socket, as the kernel reports
// it; nothing (after a log line) when it cannot be had.
std::optional<platform::AuditToken> peerAuditToken(int fd, platform::VerificationCaches* caches);

// The check that isAuthorizedClient makes once it has the peer's token, for a token made another
// way (a diagnosis names a process by its pid): nothing when the caller would pass, else the
// line that the daemon would log for it. Each step is recorded in steps when given.
std::optional<std::string> refusalOfToken(const platform::AuditToken& token,
                                          const platform::Requirement& requirement,
                                          platform::VerificationCaches* caches,
                                          platform::CheckSteps* steps);

// True only when the peer's code was found and satisfies the requirement. Logs the
// reason of every refusal; neither reads, writes nor closes the connection. caches are those
// of the daemon's life (platform/security.h); times, of the timing build, sum each step's cost.
bool isAuthorizedClient(int fd, const platform::Requirement& requirement,
                        platform::VerificationCaches* caches, StepTimes* times = nullptr);

}  // namespace quillfen
