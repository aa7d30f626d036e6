// The peer token of a connected Unix socket: who connected, and which process instance it was;
// and the same token made from a pid, for a diagnosis without a connection.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "platform/linux/caches/descriptor_budget.h"
#include "platform/linux/check_steps.h"
#include "platform/linux/proc_files.h"
#include "platform/linux/socket_holder.h"
#include "platform/linux/syscalls.h"
#include "platform/linux/verification_caches.h"
#include "platform/security.h"
#include "util/unique_fd.h"

// Linux 6.5 and later; glibc 2.36 headers predate it.
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace quillfen::platform {
namespace {

// True when the process behind the pidfd has not been reaped. Its pid cannot be reused until
// then, so a start time read before this check belongs to the process that connected.
bool isStillAlive(int pidfd) {
    if (pidfdSendSignal(pidfd, 0) == 0) {
        return true;
    }
    // Like kill(2), EPERM means the process exists but may not be signalled by us.
    return errno == EPERM;
}

}  // namespace

int getPeerToken(int fd, void* token, socklen_t* length, VerificationCaches* caches,
                 CheckSteps* steps) {
    if (token == nullptr || length == nullptr) {
        errno = EFAULT;
        return -1;
    }
    struct ucred credentials {};
    socklen_t credentialsLength = sizeof(credentials);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &credentialsLength) != 0) {
        return -1;
    }
    timeStep(steps, "SO_PEERCRED");
    if (credentials.pid <= 0) {
        // No peer, or one outside our pid namespace: nothing to pin.
        errno = ENOTCONN;
        return -1;
    }

    // The other end of this very connection: the lookup requires the process to hold it.
    // Under a descriptor limit too low to keep it, a socket for this query alone.
    const ErrnoOr<std::uint32_t> peer =
        peerSocketInode(fd, caches->keepDiagnostics ? &caches->diagnostics : nullptr);
    if (!peer.value) {
        // As getsockopt would: the failure in errno.
        errno = peer.error;
        return -1;
    }
    const std::uint32_t peerSocket = *peer.value;
    timeStep(steps, "peerSocketInode");

    // The kernel's pidfd refers to the process that connected, not to whoever holds its pid
    // now. Kernels before 6.5 lack it; there a reused pid is caught by the lookup, since the
    // process now behind the pid does not hold the connection.
    UniqueFd pidfd;
    {
        int rawPidfd = -1;
        socklen_t pidfdLength = sizeof(rawPidfd);
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &rawPidfd, &pidfdLength) == 0) {
            pidfd.reset(rawPidfd);
        } else if (errno != ENOPROTOOPT) {
            return -1;
        }
    }
    timeStep(steps, "SO_PEERPIDFD");

    // A peer that is already gone still has a token, as a connected socket always does on
    // the target platform; it names no live process, so its lookup finds no code.
    // The start time is read through the process's /proc directory, which stays bound to the
    // process it was opened for; the lookup then takes that directory from the caches. The
    // process of the last connection, kept with its pidfd, is that process again only when this
    // connection's pidfd has its pidfs inode: then so are its start time and directory. A read
    // that fails for want of descriptors says nothing of the peer: the query fails.
    std::uint64_t startTime = kGoneStartTime;
    ProcessRef* const process = &caches->peer;
    const std::uint64_t pidfsInode = pidfsInodeOf(*caches, pidfd.get());
    if (peerSocket != 0 && isKeptPeer(*caches, credentials.pid, pidfsInode)) {
        startTime = process->startTime;
    } else if (peerSocket != 0) {
        // The last one's descriptors are let go before this one's are opened.
        *process = ProcessRef{};
        const int opened = openProcessRef(credentials.pid, process);
        if (opened != 0 && isOutOfDescriptors(-opened)) {
            *process = ProcessRef{};
            errno = -opened;
            return -1;
        }
        if (opened == 0) {
            startTime = process->startTime;
            process->keepsFiles = caches->keepPeer;
            if (pidfsInode != 0 && caches->keepPeer) {
                process->pidfsInode = pidfsInode;
                process->pidfd = std::move(pidfd);
            }
        }
    }
    timeStep(steps, "openProcessRef");
    const int alive = pidfd.valid() ? pidfd.get() : process->pidfd.get();
    if (alive >= 0 && !isStillAlive(alive)) {
        startTime = kGoneStartTime;
    }
    timeStep(steps, "isStillAlive");
    if (startTime == kGoneStartTime) {
        *process = ProcessRef{};
    }

    AuditToken words{};
    words[1] = credentials.uid;
    words[2] = credentials.gid;
    words[5] = static_cast<std::uint32_t>(credentials.pid);
    words[6] = static_cast<std::uint32_t>(startTime >> 32);
    words[7] = static_cast<std::uint32_t>(startTime & 0xffffffffu);
    words[kTokenSocketWord] = peerSocket;
    // Like getsockopt, a short buffer gets the first bytes and the full length is reported.
    std::memcpy(token, words.data(), std::min<std::size_t>(*length, kAuditTokenSize));
    *length = kAuditTokenSize;
    return 0;
}

AuditToken makeProcessAuditToken(pid_t pid, VerificationCaches* caches, CheckSteps* steps) {
    // As getPeerToken does for a peer, with the pid in place of SO_PEERCRED's: the start time
    // through the process's /proc directory, which the lookup then takes from the caches.
    AuditToken words{};
    words[5] = static_cast<std::uint32_t>(pid);
    std::uint64_t startTime = kGoneStartTime;
    ProcessRef* const process = &caches->peer;
    *process = ProcessRef{};
    if (pid > 0 && openProcessRef(pid, process) == 0) {
        struct stat owner {};
        if (::fstat(process->procDir.get(), &owner) == 0) {
            words[1] = owner.st_uid;
            words[2] = owner.st_gid;
        }
        startTime = process->startTime;
    } else {
        *process = ProcessRef{};
    }
    words[6] = static_cast<std::uint32_t>(startTime >> 32);
    words[7] = static_cast<std::uint32_t>(startTime & 0xffffffffu);
    noteStep(steps, "jeton", kStatusSuccess, [&] {
        return "sans connexion, fait du pid " + std::to_string(pid) +
               (startTime == kGoneStartTime
                    ? std::string(" : aucun processus lisible, jeton d'un pair parti")
                    : ", démarré au tic " + std::to_string(startTime) + " (/proc/" +
                          std::to_string(pid) + "/task/" + std::to_string(pid) + "/stat)") +
               " ; le socket du pair n'est pas demandé";
    });
    return words;
}

}  // namespace quillfen::platform
