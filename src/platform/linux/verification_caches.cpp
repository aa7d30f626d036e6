// The caller check's caches as one owner, made, tidied and fitted to the descriptor limit
// through the platform seam.
#include "platform/linux/verification_caches.h"

#include <sys/resource.h>

#include "platform/linux/signing/certificates.h"

namespace quillfen::platform {

void VerificationCachesDeleter::operator()(VerificationCaches* caches) const noexcept {
    delete caches;
}

// Empty caches; the digests are kept only once the lease-break handler is installed. The
// diagnostics socket is opened now, so that the daemon's descriptors do not change with its
// first caller (peerSocketInode opens it again should it fail), unless the descriptor limit
// leaves no room to keep it.
VerificationCachesRef makeVerificationCaches() {
    VerificationCachesRef caches(new VerificationCaches);
    caches->digests.leaseSignal = installLeaseBreakHandler();
    openSocketDiagnostics(&caches->diagnostics.socket);
    fitVerificationCaches(caches.get());
    return caches;
}

VerificationCachesRef makeVerificationCachesTrusting(std::string_view anchorsPem) {
    VerificationCachesRef caches = makeVerificationCaches();
    caches->anchors = makeTrustAnchorStore(anchorsPem);
    // Never the build's anchors in their place.
    if (!caches->anchors) {
        return nullptr;
    }
    return caches;
}

// See tidyDigestCache: drops broken leases and deleted files, and judges what was kept; and
// watches the system files that the check held.
void tidyVerificationCaches(VerificationCaches* caches) {
    tidyDigestCache(&caches->digests);
    watchSystemFiles(&caches->systemFiles);
    caches->tokenProcess = ProcessRef{};
}

void trimVerificationCaches(VerificationCaches* caches, const KeptCapacities& capacities) {
    trimSystemFileCache(&caches->systemFiles, capacities.systemDirectories, capacities.systemFiles,
                        capacities.systemWatches > 0);
    trimDigestCache(&caches->digests, capacities.digests);
    caches->keepDiagnostics = capacities.diagnostics > 0;
    if (!caches->keepDiagnostics) {
        caches->diagnostics.socket.reset();
    }
}

void fitVerificationCaches(VerificationCaches* caches) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return;
    }
    trimVerificationCaches(caches, splitKeptDescriptors(keptDescriptorBudget(limit.rlim_cur)));
}

// The verified signature blocks stay: they hold memory, no descriptor.
void dropVerificationCaches(VerificationCaches* caches) {
    emptySystemFileCache(&caches->systemFiles);
    caches->digests.entries.clear();
    caches->diagnostics.socket.reset();
    caches->tokenProcess = ProcessRef{};
}

}  // namespace quillfen::platform
