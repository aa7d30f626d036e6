// The caller protected from its own user since its exec: the install, the credentials, the
// auxiliary vector and the user namespace that prove it.
#include "platform/linux/exec_protection.h"

#include <elf.h>
#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/linux/caches/descriptor_budget.h"

namespace quillfen::platform {
namespace {

// A status file is a few KiB; the auxiliary vector a few hundred bytes.
constexpr std::size_t kMaxStatusBytes = 16384;
constexpr std::size_t kMaxAuxvBytes = 4096;

}  // namespace

bool holdsGroupFromExecAlone(const GroupIds& ids, gid_t group) {
    return ids.saved == group && ids.real != group &&
           std::find(ids.supplementary.begin(), ids.supplementary.end(), group) ==
               ids.supplementary.end();
}

std::optional<bool> parseSecureExecution(std::string_view auxv) {
    std::uint64_t pair[2];
    for (std::size_t at = 0; at + sizeof(pair) <= auxv.size(); at += sizeof(pair)) {
        std::memcpy(pair, auxv.data() + at, sizeof(pair));
        if (pair[0] == AT_NULL) {
            return std::nullopt;
        }
        if (pair[0] == AT_SECURE) {
            return pair[1] == 1;
        }
    }
    return std::nullopt;
}

std::optional<NamespaceIdentity> readOwnUserNamespace() {
    struct stat ours {};
    if (::stat("/proc/self/ns/user", &ours) != 0) {
        return std::nullopt;
    }
    return NamespaceIdentity{ours.st_dev, ours.st_ino};
}

OSStatus checkProtectedSinceExec(ProcessRef* process, const struct stat& executable,
                                 const std::optional<NamespaceIdentity>& daemonNamespace,
                                 std::size_t* threads) {
    *threads = 0;
    if (!isProtectedInstall(executable)) {
        return kStatusInvalidRuntimeVersion;
    }
    const int procDirFd = process->procDir.get();
    // The leader's credentials here; every thread's in the later pass over all of them.
    const ErrnoOr<std::string> statusText = readHeldProcText(
        procDirFd, "status", process->keepsFiles ? &process->status : nullptr, kMaxStatusBytes);
    if (!statusText.value) {
        return isOutOfDescriptors(statusText.error) ? kStatusInternalError : kStatusNoSuchCode;
    }
    const std::string& status = *statusText.value;
    const std::optional<GroupIds> ids = parseGroupIds(status);
    if (!ids || !holdsGroupFromExecAlone(*ids, executable.st_gid)) {
        return kStatusInvalidRuntimeVersion;
    }
    *threads = parseThreadCount(status).value_or(0);
    // The kernel's record of the exec. The process could rewrite it (PR_SET_MM_MAP), but only
    // with code of its own, which the credentials above say nobody else has put there. Read
    // afresh at every check: an exec makes a new one.
    const ErrnoOr<std::string> auxv =
        readProcText(procDirFd, "auxv", kMaxAuxvBytes, FileEnd::shortRead);
    if (!auxv.value) {
        return isOutOfDescriptors(auxv.error) ? kStatusInternalError : kStatusNoSuchCode;
    }
    if (parseSecureExecution(*auxv.value) != true) {
        return kStatusInvalidRuntimeVersion;
    }
    // Theirs afresh too: an unshare moves the process into another one.
    struct stat theirs {};
    if (::fstatat(procDirFd, "ns/user", &theirs, 0) != 0) {
        return kStatusNoSuchCode;
    }
    if (!daemonNamespace || theirs.st_dev != daemonNamespace->device ||
        theirs.st_ino != daemonNamespace->inode) {
        return kStatusInvalidRuntimeVersion;
    }
    return kStatusSuccess;
}

}  // namespace quillfen::platform
