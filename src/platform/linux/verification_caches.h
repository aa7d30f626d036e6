// What the Linux caller check keeps between connections (made and tidied through
// platform/security.h), owned by start-up for the daemon's life.
#pragma once

#include "platform/linux/digest_cache.h"
#include "platform/linux/signature_cache.h"
#include "platform/linux/socket_holder.h"
#include "platform/linux/system_file_cache.h"
#include "platform/security.h"

namespace quillfen::platform {

struct VerificationCaches {
    SignatureCache signatures;
    DigestCache digests;
    SystemFileCache systemFiles;
    // Not a proof: the socket through which each connection's peer socket is asked for.
    SocketDiagnostics diagnostics;
};

}  // namespace quillfen::platform
