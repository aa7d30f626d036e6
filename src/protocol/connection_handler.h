// Serving one accepted connection: caller check, one request line, one reply.
#pragma once

#include "platform/security.h"

namespace quillfen {

// Takes over the descriptor and closes it on every path; after "RESTART" it ends the
// process with status 0 instead of returning.
// `systemFiles` is the daemon's, kept from one connection to the next.
void handleClient(int fd, const platform::Requirement& requirement,
                  platform::SystemFileCache* systemFiles = nullptr);

}  // namespace quillfen
