// What the caller check keeps between connections, owned by start-up for the daemon's life.
#pragma once

#include "platform/digest_cache.h"
#include "platform/signature_cache.h"

namespace quillfen::platform {

struct VerificationCaches {
    SignatureCache signatures;
    DigestCache digests;
};

// Empty caches; the digests are kept only once the lease-break handler is installed.
inline VerificationCaches makeVerificationCaches() {
    VerificationCaches caches;
    caches.digests.leaseSignal = installLeaseBreakHandler();
    return caches;
}

// Between two connections: drops what no longer holds, and judges what was kept meanwhile
// (see tidyDigestCache).
inline void tidyVerificationCaches(VerificationCaches* caches) {
    tidyDigestCache(&caches->digests);
}

}  // namespace quillfen::platform
