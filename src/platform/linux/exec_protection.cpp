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
#include "platform/linux/check_steps.h"

namespace quillfen::platform {
namespace {

// A status file is a few KiB; the auxiliary vector a few hundred bytes.
constexpr std::size_t kMaxStatusBytes = 16384;
constexpr std::size_t kMaxAuxvBytes = 4096;

constexpr std::string_view kStep = "protection";

// Which part of the credentials' proof fails for group G, or nothing when it holds.
std::string groupProofLack(const GroupIds& ids, gid_t group) {
    const std::string g = std::to_string(group);
    if (ids.saved != group) {
        return "groupe sauvegardé " + std::to_string(ids.saved) + ", et non " + g +
               " : exécuté sans le set-group-ID (no_new_privs, traceur, montage nosuid) ou "
               "groupe rendu depuis";
    }
    if (ids.real == group) {
        return "le groupe " + g + " est son groupe réel";
    }
    return "le groupe " + g + " est parmi ses groupes supplémentaires";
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

std::optional<NamespaceIdentity> readOwnUserNamespace() {
    struct stat ours {};
    if (::stat("/proc/self/ns/user", &ours) != 0) {
        return std::nullopt;
    }
    return NamespaceIdentity{ours.st_dev, ours.st_ino};
}

OSStatus checkProtectedSinceExec(ProcessRef* process, const struct stat& executable,
                                 const std::optional<NamespaceIdentity>& daemonNamespace,
                                 std::size_t* threads, CheckSteps* steps) {
    *threads = 0;
    const int procDirFd = process->procDir.get();
    const auto exe = [&] { return procLinkText(procDirFd, "exe"); };
    if (!isProtectedInstall(executable)) {
        return noteStep(steps, kStep, kStatusInvalidRuntimeVersion, [&] {
            return exe() + " (" + ownershipText(executable) +
                   ") : installation non protégée, il manque : " +
                   protectedInstallLacks(executable);
        });
    }
    // The leader's credentials here; every thread's in the later pass over all of them.
    const ErrnoOr<std::string> statusText = readHeldProcText(
        procDirFd, "status", process->keepsFiles ? &process->status : nullptr, kMaxStatusBytes);
    if (!statusText.value) {
        return noteStep(
            steps, kStep,
            isOutOfDescriptors(statusText.error) ? kStatusInternalError : kStatusNoSuchCode,
            [&] { return "status illisible, errno " + std::to_string(statusText.error); });
    }
    const std::string& status = *statusText.value;
    const std::optional<GroupIds> ids = parseGroupIds(status);
    if (!ids) {
        return noteStep(steps, kStep, kStatusInvalidRuntimeVersion,
                        [] { return std::string("lignes Gid et Groups de status illisibles"); });
    }
    if (!holdsGroupFromExecAlone(*ids, executable.st_gid)) {
        return noteStep(steps, kStep, kStatusInvalidRuntimeVersion,
                        [&] { return exe() + " : " + groupProofLack(*ids, executable.st_gid); });
    }
    *threads = parseThreadCount(status).value_or(0);
    // The kernel's record of the exec. The process could rewrite it (PR_SET_MM_MAP), but only
    // with code of its own, which the credentials above say nobody else has put there. Read
    // afresh at every check: an exec makes a new one.
    const ErrnoOr<std::string> auxv =
        readProcText(procDirFd, "auxv", kMaxAuxvBytes, FileEnd::shortRead);
    if (!auxv.value) {
        return noteStep(steps, kStep,
                        isOutOfDescriptors(auxv.error) ? kStatusInternalError : kStatusNoSuchCode,
                        [&] { return "auxv illisible, errno " + std::to_string(auxv.error); });
    }
    if (parseSecureExecution(*auxv.value) != true) {
        return noteStep(steps, kStep, kStatusInvalidRuntimeVersion, [] {
            return std::string("AT_SECURE n'est pas 1 dans auxv : exécution hors du mode sûr");
        });
    }
    // Theirs afresh too: an unshare moves the process into another one.
    struct stat theirs {};
    if (::fstatat(procDirFd, "ns/user", &theirs, 0) != 0) {
        return noteStep(steps, kStep, kStatusNoSuchCode,
                        [] { return std::string("ns/user illisible"); });
    }
    if (!daemonNamespace || theirs.st_dev != daemonNamespace->device ||
        theirs.st_ino != daemonNamespace->inode) {
        return noteStep(steps, kStep, kStatusInvalidRuntimeVersion, [] {
            return std::string("dans un espace de noms utilisateur autre que celui du démon");
        });
    }
    return noteStep(steps, kStep, kStatusSuccess, [&] {
        return exe() + " (" + ownershipText(executable) + ") : installation protégée, groupe " +
               std::to_string(executable.st_gid) +
               " sauvegardé du seul exec, AT_SECURE 1, espace de noms du démon";
    });
}

}  // namespace quillfen::platform
