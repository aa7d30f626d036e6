// What the Linux caller check keeps between connections (made and tidied through
// platform/security.h), owned by start-up for the daemon's life.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

#include "platform/linux/caches/descriptor_budget.h"
#include "platform/linux/caches/digest_cache.h"
#include "platform/linux/caches/signature_cache.h"
#include "platform/linux/caches/system_file_cache.h"
#include "platform/linux/exec_protection.h"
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
    // The one process reference: the process that the last peer token named, with the /proc
    // directory that the token read the start time through (and, with a pidfd, knew that
    // process alive after), which the lookup that follows takes instead of opening the
    // directory and reading the start time again, and the files below it that the check reads
    // afresh from offset 0 (ProcessRef). Kept across connections only where the pidfs inode of
    // the connection's pidfd tells this process from every other (Linux 6.9 and later, and
    // while the descriptor budget leaves room), until the process ends; emptied after each
    // connection otherwise.
    ProcessRef peer;
    bool keepPeer = true;
    // Set when the kept entries are dropped for want of descriptors: the check run again then
    // keeps nothing of its process, whose files stay open no longer than each read, until the
    // connection is over.
    bool peerWithheld = false;
    // Whether pidfds live on pidfs, whose inode numbers name one process each for the boot.
    bool pidfsNamesProcesses = false;
    // The daemon's own user namespace, read at start: the protection rule compares the
    // caller's with it.
    std::optional<NamespaceIdentity> ownUserNamespace;
    // Whom signatures must chain to when not the build's own anchors (null): only a
    // development build's diagnosis sets it (makeVerificationCachesTrusting).
    X509StorePtr anchors;
};

// Gives each cache its part of the budget and drops what holds more: the system-file cache
// whole (its watches alone when only they have no room), the least recently used digests, the
// diagnostics socket, then the kept peer process (which the connection being checked still
// holds until the check ends). Afterwards the caches hold at most the sum of `capacities`, and no
// check makes them hold more.
void trimVerificationCaches(VerificationCaches* caches, const KeptCapacities& capacities);

// True when the process of `pid` whose pidfd has `pidfsInode` (pidfsInodeOf) is the one that
// `caches` keep: the same pid, and the same pidfs inode, which no other process of this boot
// has. Its start time and files are then that process's.
bool isKeptPeer(const VerificationCaches& caches, pid_t pid, std::uint64_t pidfsInode);

// The pidfs inode of `pidfd`, or 0 when the pidfds of this kernel do not name one process each
// or it cannot be had.
std::uint64_t pidfsInodeOf(const VerificationCaches& caches, int pidfd);

}  // namespace quillfen::platform
