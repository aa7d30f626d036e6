// What the Linux caller check keeps between connections (made and tidied through
// platform/security.h), owned by start-up for the daemon's life.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "platform/linux/caches/descriptor_budget.h"
#include "platform/linux/caches/digest_cache.h"
#include "platform/linux/caches/signature_cache.h"
#include "platform/linux/caches/system_file_cache.h"
#include "platform/linux/proc_files.h"
#include "platform/linux/socket_holder.h"
#include "platform/security.h"
#include "util/openssl_owners.h"

namespace quillfen::platform {

struct VerificationCaches {
    SignatureCache signatures;
    DigestCache digests;
    SystemFileCache systemFiles;
    // Not a proof: the socket through which each connection's peer socket is asked for;
    // kept while the descriptor budget leaves room for it, made for each query otherwise.
    SocketDiagnostics diagnostics;
    bool keepDiagnostics = true;
    // The process that the last peer token named, with the /proc directory that the token read
    // the start time through (and, with a pidfd, knew that process alive after): the lookup
    // that follows takes it instead of opening the directory and reading the start time again.
    // Emptied between connections.
    ProcessRef tokenProcess;
    // Whom signatures must chain to when not the build's own anchors (null): only a
    // development build's diagnosis sets it (makeVerificationCachesTrusting).
    X509StorePtr anchors;
};

// Gives each cache its part of the budget and drops what holds more: the system-file cache
// whole (its watches alone when only they have no room), the least recently used digests,
// then the diagnostics socket. Afterwards the caches
// hold at most the sum of `capacities`, and no check makes them hold more.
void trimVerificationCaches(VerificationCaches* caches, const KeptCapacities& capacities);

}  // namespace quillfen::platform
