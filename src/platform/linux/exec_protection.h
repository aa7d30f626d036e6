// Whether the caller has been out of its own user's reach since its exec: a client installed
// set-group-ID to a group of its own is executed in secure-execution mode (the loader ignores
// LD_PRELOAD and the like) and non-dumpable from its first instruction (no same-user ptrace,
// /proc/<pid>/mem or pidfd_getfd), and the kernel withholds the group from an exec under
// no_new_privs or a same-user tracer. The Linux counterpart of a hardened runtime.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string_view>

#include "platform/linux/proc_files.h"
#include "platform/linux/signing/protected_install.h"
#include "platform/security.h"

namespace quillfen::platform {

// True when a thread holds `group` from a set-group-ID exec and from nothing else: it is its
// saved set-group-ID, and neither its real group nor one of its supplementary groups. The
// effective ID may be anything: a client may drop it once started, the saved one keeps the
// proof (and alone denies same-user ptrace).
bool holdsGroupFromExecAlone(const GroupIds& ids, gid_t group);

// AT_SECURE from the bytes of /proc/<pid>/auxv (pairs of 64-bit words, up to AT_NULL);
// nothing when there is no such entry before the end.
std::optional<bool> parseSecureExecution(std::string_view auxv);

// A user namespace, as the stat of a /proc/<pid>/ns/user link shows it.
struct NamespaceIdentity {
    dev_t device = 0;
    ino_t inode = 0;
};

// The daemon's own user namespace, read once at start: the daemon never enters another, so a
// stat of its link at every check would only say the same again. Nothing when /proc does not
// say (every caller is then refused).
std::optional<NamespaceIdentity> readOwnUserNamespace();

// The first step of the validity check, on `process` that runs `executable` (its fstat): the
// file is a protected install of group G, the process's leader holds G from its exec alone
// (from its status, held while it keepsFiles and read again by the later look at every
// thread), its exec ran in secure-execution mode, and it lives in
// `daemonNamespace` (a process in a namespace of its own user can be reached there).
// kStatusSuccess, kStatusInvalidRuntimeVersion, kStatusNoSuchCode when the process's files
// cannot be read, or kStatusInternalError when the daemon has no descriptor left to read them.
// *threads: the thread count its status gives (0 when it gives none). Which condition failed,
// or what held, is recorded in steps when given.
OSStatus checkProtectedSinceExec(ProcessRef* process, const struct stat& executable,
                                 const std::optional<NamespaceIdentity>& daemonNamespace,
                                 std::size_t* threads, CheckSteps* steps = nullptr);

}  // namespace quillfen::platform
