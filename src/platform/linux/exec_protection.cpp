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

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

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

OSStatus checkProtectedSinceExec(int procDirFd, const struct stat& executable,
                                 std::size_t* threads) {
    *threads = 0;
    if (!isProtectedInstall(executable)) {
        return kStatusInvalidRuntimeVersion;
    }
    // The leader's credentials here; every thread's in the later pass over all of them.
    const ErrnoOr<std::string> statusText =
        readProcText(procDirFd, "status", kMaxStatusBytes, FileEnd::shortRead);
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
    // with code of its own, which the credentials above say nobody else has put there.
    const ErrnoOr<std::string> auxv =
        readProcText(procDirFd, "auxv", kMaxAuxvBytes, FileEnd::shortRead);
    if (!auxv.value) {
        return isOutOfDescriptors(auxv.error) ? kStatusInternalError : kStatusNoSuchCode;
    }
    if (parseSecureExecution(*auxv.value) != true) {
        return kStatusInvalidRuntimeVersion;
    }
    struct stat theirs {};
    struct stat ours {};
    if (::fstatat(procDirFd, "ns/user", &theirs, 0) != 0) {
        return kStatusNoSuchCode;
    }
    if (::stat("/proc/self/ns/user", &ours) != 0 || !sameFile(theirs, ours)) {
        return kStatusInvalidRuntimeVersion;
    }
    return kStatusSuccess;
}

}  // namespace quillfen::platform
