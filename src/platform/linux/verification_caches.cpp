// The caller check's caches as one owner, made and tidied through the platform seam.
#include "platform/linux/verification_caches.h"

namespace quillfen::platform {

void VerificationCachesDeleter::operator()(VerificationCaches* caches) const noexcept {
    delete caches;
}

// Empty caches; the digests are kept only once the lease-break handler is installed. The
// diagnostics socket is opened now, so that the daemon's descriptors do not change with its
// first caller (peerSocketInode opens it again should it fail).
VerificationCachesRef makeVerificationCaches() {
    VerificationCachesRef caches(new VerificationCaches);
    caches->digests.leaseSignal = installLeaseBreakHandler();
    caches->diagnostics.socket = openSocketDiagnostics();
    return caches;
}

// See tidyDigestCache: drops broken leases and deleted files, and judges what was kept.
void tidyVerificationCaches(VerificationCaches* caches) {
    tidyDigestCache(&caches->digests);
    caches->tokenProcess = TokenProcess{};
}

}  // namespace quillfen::platform
