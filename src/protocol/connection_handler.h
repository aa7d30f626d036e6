// Serving one accepted connection: caller check, one request line, one reply.
#pragma once

#include <sys/types.h>

#include "base/step_times.h"
#include "platform/security.h"

namespace quillfen {

// Takes over the descriptor and closes it on every path; after "RESTART" it ends the
// process with status 0 instead of returning (in the timing build, after writing times).
// ownUid: the daemon's uid, which PING reports (read once at start: the daemon never changes
// its credentials).
void handleClient(int fd, const platform::Requirement& requirement,
                  platform::VerificationCaches* caches, uid_t ownUid, StepTimes* times);

}  // namespace quillfen
