// The caller check's caches as one owner, made, tidied and fitted to the descriptor limit
// through the platform seam.
#include "platform/linux/verification_caches.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "platform/linux/signing/certificates.h"
#include "platform/linux/syscalls.h"
#include "util/unique_fd.h"

namespace quillfen::platform {

namespace {

// PID_FS_MAGIC of <linux/magic.h> (Linux 6.9); Debian 12's headers predate it.
constexpr __fsword_t kPidfsMagic = 0x50494446;

// Whether this kernel's pidfds live on pidfs, asked once of a pidfd of the daemon's own. There
// each process gets an inode number of 64 bits that no other process is given until the next
// boot; before 6.9 every pidfd is the one anonymous inode, which names nothing. On a 32-bit
// kernel the inode number is only the low half of that number.
bool pidfdsLiveOnPidfs() {
    const UniqueFd own(pidfdOpen(::getpid()));
    struct statfs fileSystem {};
    return sizeof(unsigned long) >= sizeof(std::uint64_t) && own.valid() &&
           ::fstatfs(own.get(), &fileSystem) == 0 && fileSystem.f_type == kPidfsMagic;
}

}  // namespace

void VerificationCachesDeleter::operator()(VerificationCaches* caches) const noexcept {
    delete caches;
}

// Empty caches; the digests are kept only once the lease-break handler is installed. The
// diagnostics socket is opened now, so that the daemon's descriptors do not change with its
// first caller (peerSocketInode opens it again should it fail), unless the descriptor limit
// leaves no room to keep it. What the daemon asks of its own process is asked once, here.
VerificationCachesRef makeVerificationCaches() {
    VerificationCachesRef caches(new VerificationCaches);
    caches->digests.leaseSignal = installLeaseBreakHandler();
    caches->pidfsNamesProcesses = pidfdsLiveOnPidfs();
    caches->ownUserNamespace = readOwnUserNamespace();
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
// watches the system files that the check held. The peer process stays only where its pidfs
// inode will tell it at its next connection.
void tidyVerificationCaches(VerificationCaches* caches) {
    tidyDigestCache(&caches->digests);
    watchSystemFiles(&caches->systemFiles);
    if (!caches->keepPeer || caches->peer.pidfsInode == 0) {
        caches->peer = ProcessRef{};
    }
    caches->peerWithheld = false;
}

int keptPeerEnd(const VerificationCaches& caches) {
    return caches.peer.pidfd.get();
}

void releaseEndedPeer(VerificationCaches* caches) {
    caches->peer = ProcessRef{};
}

std::uint64_t pidfsInodeOf(const VerificationCaches& caches, int pidfd) {
    struct stat st {};
    if (!caches.pidfsNamesProcesses || pidfd < 0 || ::fstat(pidfd, &st) != 0) {
        return 0;
    }
    return static_cast<std::uint64_t>(st.st_ino);
}

bool isKeptPeer(const VerificationCaches& caches, pid_t pid, std::uint64_t pidfsInode) {
    const ProcessRef& kept = caches.peer;
    return pidfsInode != 0 && kept.pidfsInode == pidfsInode && kept.pid == pid &&
           kept.procDir.valid();
}

void trimVerificationCaches(VerificationCaches* caches, const KeptCapacities& capacities) {
    trimSystemFileCache(&caches->systemFiles, capacities.systemDirectories, capacities.systemFiles,
                        capacities.systemWatches > 0);
    trimDigestCache(&caches->digests, capacities.digests);
    caches->keepDiagnostics = capacities.diagnostics > 0;
    if (!caches->keepDiagnostics) {
        caches->diagnostics.socket.reset();
    }
    caches->keepPeer = capacities.peer >= kKeptPeerDescriptors && !caches->peerWithheld;
    if (!caches->keepPeer) {
        caches->peer = ProcessRef{};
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
    caches->peer = ProcessRef{};
    caches->peerWithheld = true;
}

}  // namespace quillfen::platform
