// The caller check's caches as one owner, made and tidied through the platform seam.
#include "platform/linux/verification_caches.h"

namespace quillfen::platform {

void VerificationCachesDeleter::operator()(VerificationCaches* caches) const noexcept {
    delete caches;
}

// Empty caches; the digests are kept only once the lease-break handler is installed.
VerificationCachesRef makeVerificationCaches() {
    VerificationCachesRef caches(new VerificationCaches);
    caches->digests.leaseSignal = installLeaseBreakHandler();
    return caches;
}

// See tidyDigestCache: drops broken leases and deleted files, and judges what was kept.
void tidyVerificationCaches(VerificationCaches* caches) {
    tidyDigestCache(&caches->digests);
}

}  // namespace quillfen::platform
