// The guest lookup and validity check: from a peer token to the running process, and from
// that process to a verdict on its executable's signature and on the code it has loaded.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/constants.h"
#include "platform/linux/cached_verification.h"
#include "platform/linux/caches/block_device_rule.h"
#include "platform/linux/caches/descriptor_budget.h"
#include "platform/linux/caches/system_file_cache.h"
#include "platform/linux/check_steps.h"
#include "platform/linux/exec_protection.h"
#include "platform/linux/proc_files.h"
#include "platform/linux/running_code.h"
#include "platform/linux/signing/certificates.h"
#include "platform/linux/signing/code_signature.h"
#include "platform/linux/signing/trust_anchors.h"
#include "platform/linux/socket_holder.h"
#include "platform/linux/verification_caches.h"
#include "platform/security.h"
#include "util/unique_fd.h"

namespace quillfen::platform {

struct GuestAttributes {
    AuditToken token;
};

// The process pinned by its /proc directory (which stays bound to that process even if its
// pid is reused), the caches' one process reference, and the executable it runs, opened
// through that directory with O_PATH at each lookup: no file of the caller is opened for
// reading before the rule that says nobody could have reached into it holds.
struct Code {
    ProcessRef* process = nullptr;
    UniqueFd executable;
    std::uint32_t connection = 0;  // inode of the socket it connected with
};

void GuestAttributesDeleter::operator()(const GuestAttributes* attributes) const noexcept {
    delete attributes;
}

void CodeDeleter::operator()(const Code* code) const noexcept {
    delete code;
}

namespace {

// Loaded once; the anchors are fixed when the binary is built.
X509_STORE* trustAnchorStore() {
    static const X509StorePtr store = makeTrustAnchorStore(embeddedTrustAnchorsPem());
    return store.get();
}

// The build's anchors, unless the caches were made to trust others.
X509_STORE* anchorsOf(const VerificationCaches& caches) {
    return caches.anchors ? caches.anchors.get() : trustAnchorStore();
}

constexpr std::string_view kThreadsStep = "fils";
constexpr std::string_view kThreadsAgainStep = "fils, de nouveau";

// Seccomp's mode in a status file: 2 when a filter is installed.
constexpr int kSeccompModeFilter = 2;

std::uint64_t tokenStartTime(const AuditToken& token) {
    return (static_cast<std::uint64_t>(token[6]) << 32) | token[7];
}

// kStatusSuccess when every thread of the process holds `group` from its exec alone and no
// other process can act for any of them: kStatusInvalidRuntimeVersion when one's credentials
// no longer prove the protected exec (credentials are per thread), kStatusGuestInvalid when
// one is traced, kStatusNotSupported when one runs under a seccomp filter (whose supervisor may
// answer its system calls and take or plant its descriptors), kStatusTooBig when there are more
// than kMaxThreads or the deadline has passed, kStatusNoSuchCode when the process is gone,
// kStatusInternalError when the daemon has no descriptor left to read the statuses.
OSStatus checkEveryThread(const Code& code, gid_t group,
                          std::chrono::steady_clock::time_point deadline, std::string_view step,
                          CheckSteps* steps) {
    const ErrnoOr<std::vector<TaskStatus>> read =
        readThreadStatuses(code.process, deadline, kMaxThreads);
    if (read.error == ETIMEDOUT) {
        return noteStep(steps, step, kStatusTooBig, [] {
            return "délai de " + std::to_string(kMaxCallerCheckMilliseconds) +
                   " ms dépassé en lisant les fils";
        });
    }
    if (!read.value) {
        return noteStep(
            steps, step, isOutOfDescriptors(read.error) ? kStatusInternalError : kStatusNoSuchCode,
            [&] { return "status des fils illisibles, errno " + std::to_string(read.error); });
    }
    const std::vector<TaskStatus>* threads = &*read.value;
    if (threads->size() > kMaxThreads) {
        return noteStep(steps, step, kStatusTooBig,
                        [] { return "plus de " + std::to_string(kMaxThreads) + " fils"; });
    }
    const auto tidOf = [&code](const TaskStatus& thread) {
        return "fil " + std::to_string(thread.tid != 0 ? thread.tid : code.process->pid);
    };
    for (const TaskStatus& thread : *threads) {
        if (!thread.groups || !holdsGroupFromExecAlone(*thread.groups, group)) {
            return noteStep(steps, step, kStatusInvalidRuntimeVersion, [&] {
                return tidOf(thread) + " : ne tient plus le groupe " + std::to_string(group) +
                       " de son seul exec";
            });
        }
    }
    for (const TaskStatus& thread : *threads) {
        if (thread.tracerPid != 0) {
            return noteStep(steps, step, kStatusGuestInvalid, [&] {
                return tidOf(thread) + " : tracé par le pid " + std::to_string(thread.tracerPid);
            });
        }
    }
    for (const TaskStatus& thread : *threads) {
        if (thread.seccompMode == kSeccompModeFilter) {
            return noteStep(steps, step, kStatusNotSupported,
                            [&] { return tidOf(thread) + " : sous un filtre seccomp"; });
        }
    }
    return noteStep(steps, step, kStatusSuccess, [&] {
        return std::to_string(threads->size()) + " fil(s), chacun du groupe " +
               std::to_string(group) + ", aucun tracé ni filtré";
    });
}

// The executable opened for reading, through the same /proc directory, only now that the rule
// has held: non-blocking, so that a lease on it answers at once instead of holding the daemon
// for the kernel's lease-break time. kStatusNoSuchCode unless it is the file judged so far;
// kStatusInternalError when the daemon has no descriptor left. *st: the opened file's fstat,
// which the signature's verification takes instead of asking again.
OSStatus openExecutableForReading(const Code& code, const struct stat& judged, UniqueFd* file,
                                  struct stat* st) {
    const int opened =
        ::openat(code.process->procDir.get(), "exe", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const int error = opened < 0 ? errno : 0;
    file->reset(opened);
    if (opened < 0) {
        return isOutOfDescriptors(error) ? kStatusInternalError : kStatusNoSuchCode;
    }
    if (::fstat(file->get(), st) != 0 || st->st_dev != judged.st_dev ||
        st->st_ino != judged.st_ino) {
        file->reset();
        return kStatusNoSuchCode;
    }
    return kStatusSuccess;
}

}  // namespace

GuestAttributesRef makeGuestAuditAttributes(const AuditToken& token) {
    return GuestAttributesRef(new GuestAttributes{token});
}

OSStatus copyGuestWithAttributes(const GuestAttributes& attributes, CodeRef* code,
                                 VerificationCaches* caches, CheckSteps* steps) {
    constexpr std::string_view kStep = "recherche";
    code->reset();
    const std::uint32_t pid = attributes.token[5];
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) {
        return noteStep(steps, kStep, kStatusNoSuchCode,
                        [&] { return "pid " + std::to_string(pid) + " hors des pids possibles"; });
    }
    auto guest = std::make_unique<Code>();
    // The directory that the token read this very start time through is bound to the process
    // that has it, as one opened now and found to have it would be.
    // A failure for want of descriptors says nothing of the process: the check runs again.
    // The pid may have been reused since the token was taken: only the start time tells.
    ProcessRef* const process = &caches->peer;
    if (!process->procDir.valid() || process->pid != static_cast<pid_t>(pid) ||
        process->startTime != tokenStartTime(attributes.token)) {
        *process = ProcessRef{};
        if (const int opened = openProcessRef(static_cast<pid_t>(pid), process); opened != 0) {
            *process = ProcessRef{};
            return noteStep(steps, kStep,
                            isOutOfDescriptors(-opened) ? kStatusInternalError : kStatusNoSuchCode,
                            [&] {
                                return "/proc/" + std::to_string(pid) + " illisible, errno " +
                                       std::to_string(-opened);
                            });
        }
        if (const std::uint64_t started = process->startTime;
            started != tokenStartTime(attributes.token)) {
            *process = ProcessRef{};
            return noteStep(steps, kStep, kStatusNoSuchCode, [&] {
                return "le pid " + std::to_string(pid) +
                       " n'est plus le processus du jeton (heure de démarrage " +
                       std::to_string(started) + ")";
            });
        }
        process->keepsFiles = caches->keepPeer;
    }
    guest->process = process;
    const int executable = ::openat(process->procDir.get(), "exe", O_PATH | O_CLOEXEC);
    const int error = executable < 0 ? errno : 0;
    if (executable < 0) {
        return noteStep(steps, kStep,
                        isOutOfDescriptors(error) ? kStatusInternalError : kStatusNoSuchCode,
                        [&] { return "exécutable illisible, errno " + std::to_string(error); });
    }
    guest->executable.reset(executable);
    guest->connection = attributes.token[kTokenSocketWord];
    noteStep(steps, kStep, kStatusSuccess, [&] {
        return "pid " + std::to_string(pid) + ", exécutable " +
               procLinkText(guest->process->procDir.get(), "exe");
    });
    code->reset(guest.release());
    return kStatusSuccess;
}

OSStatus checkValidity(const Code& code, const Requirement& requirement, VerificationCaches* caches,
                       CheckSteps* steps) {
    // However the caller is made, one check holds the single-threaded daemon this long at most.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kMaxCallerCheckMilliseconds);

    struct stat executable {};
    if (::fstat(code.executable.get(), &executable) != 0) {
        return noteStep(steps, "protection", kStatusNoSuchCode,
                        [] { return std::string("exécutable introuvable"); });
    }

    // 1. Protected from its own user since its exec: only then has no code but its own run in
    // it (no preloaded library, no tracer that left, no executable named by the process
    // itself), which is what every later look at the process takes for granted. A few reads,
    // before anything that costs in proportion to what the caller holds; the thread count too.
    std::size_t threadCount = 0;
    if (const OSStatus protection = checkProtectedSinceExec(
            code.process, executable, caches->ownUserNamespace, &threadCount, steps);
        protection != kStatusSuccess) {
        return protection;
    }
    if (threadCount > kMaxThreads) {
        return noteStep(steps, "nombre de fils", kStatusTooBig, [&] {
            return std::to_string(threadCount) + " fils, plus que " + std::to_string(kMaxThreads);
        });
    }
    const gid_t group = executable.st_gid;

    // 2. Where the bytes come from: on FUSE or a network file system, what we read and hash
    // need not be what the kernel maps and runs. A kept digest's file lies on a file system
    // admitted for that (tmpfs, ext4), which the kernel serves: the same device is the same
    // superblock, so the executable's is known.
    const bool kept = isDigestKept(caches->digests, executable.st_dev, executable.st_ino);
    if (!kept && !isKernelServedFileSystem(code.executable.get())) {
        return noteStep(steps, "système de fichiers", kStatusSignatureNotVerifiable, [&] {
            return fileSystemText(code.executable.get()) +
                   " : le noyau n'en sert pas lui-même les octets (FUSE, réseau, overlayfs…)";
        });
    }
    noteStep(steps, "système de fichiers", kStatusSuccess, [&] {
        return kept ? std::string("empreinte de l'exécutable gardée")
                    : fileSystemText(code.executable.get()) + " : servi par le noyau";
    });

    // 3. Every thread, not only the first: its credentials, and whether another process acts
    // for it (a traced process runs whatever its tracer wants, whatever its file says; so does
    // one whose system calls another process answers). Asked here so that such a caller is
    // refused before its executable is hashed; one whose digest is kept is not hashed, and
    // step 7, after everything else, is the one that decides for both.
    if (!kept) {
        if (const OSStatus threads = checkEveryThread(code, group, deadline, kThreadsStep, steps);
            threads != kStatusSuccess) {
            return threads;
        }
    }

    // 4. The executable's signature, verified against the build's anchors; the requirement,
    // judged on the verified facts only.
    // The readable executable is closed once verified: the steps below open files of their
    // own, and under a low descriptor limit every one counts. One that verified before and has
    // not changed since is judged through the descriptor of the lookup, the very file the rule
    // judged, of which nothing is read: it is not opened for reading. (An exec since the lookup
    // is refused below all the same: it closes the connection's close-on-exec descriptors
    // before the descriptor table is listed. Without a connection, it is opened as before.)
    SignatureCheck signature;
    const bool holderChecked = steps == nullptr || !steps->withoutConnection;
    std::optional<SignatureCheck> keptSignature;
    if (holderChecked) {
        keptSignature = keptSignedCode(code.executable.get(), executable, anchorsOf(*caches),
                                       &requirement, &caches->signatures, &caches->digests);
    }
    if (keptSignature) {
        signature = std::move(*keptSignature);
    } else {
        UniqueFd readable;
        struct stat opened {};
        if (const OSStatus status = openExecutableForReading(code, executable, &readable, &opened);
            status != kStatusSuccess) {
            return noteStep(steps, "signature", status,
                            [] { return std::string("exécutable illisible, ou remplacé depuis"); });
        }
        signature =
            verifySignedCodeThroughCaches(readable.get(), opened, anchorsOf(*caches), &requirement,
                                          &caches->signatures, &caches->digests);
    }
    noteStep(steps, "signature", signature.status, [&] {
        const std::string exe = procLinkText(code.process->procDir.get(), "exe");
        return signature.status == kStatusSuccess
                   ? exe + " : signé, identifiant \"" + signature.record.identifier +
                         "\", chaîne vérifiée jusqu'à une ancre, exigence satisfaite"
                   : exe + " : " + signature.reason;
    });
    if (signature.status != kStatusSuccess) {
        return signature.status;
    }
    const std::vector<X509*> chain = chainPositions(signature.chain.get());

    // 5. Everything else the process runs: no code written at run time, and only libraries
    // of the system or of the executable's own team.
    const X509* leaf = chain.empty() ? nullptr : chain.front();
    if (const OSStatus running = checkRunningCode(code.process->procDir.get(), executable, leaf,
                                                  anchorsOf(*caches), deadline, caches, steps);
        running != kStatusSuccess) {
        return running;
    }

    // 6. The process holds the connection, close-on-exec only: it runs the code that made
    // it. Only now: an exec closes those descriptors before it maps the new executable,
    // which the mappings above showed, so this table is the one after any exec.
    constexpr std::string_view kHolderStep = "connexion";
    if (steps != nullptr && steps->withoutConnection) {
        noteStep(steps, kHolderStep, kStatusSuccess, [] {
            return std::string("sautée : il faut la connexion pour savoir qui la tient");
        });
    } else if (const OSStatus holder =
                   checkHoldsSocket(code.process, code.connection, kMaxPeerDescriptors);
               holder != kStatusSuccess) {
        return noteStep(steps, kHolderStep, holder, [&] {
            const std::string socket = "socket:[" + std::to_string(code.connection) + "]";
            switch (holder) {
                case kStatusGuestInvalid:
                    return socket + " tenu sans close-on-exec : venu d'avant un exec";
                case kStatusTooBig:
                    return "plus de " + std::to_string(kMaxPeerDescriptors) +
                           " descripteurs dans ses tables";
                case kStatusInternalError:
                    return std::string("le démon manque de descripteurs");
                default:
                    return socket + " pas tenu, ou tables illisibles";
            }
        });
    } else {
        noteStep(steps, kHolderStep, kStatusSuccess, [&] {
            return "socket:[" + std::to_string(code.connection) + "] tenu en close-on-exec";
        });
    }

    // 7. After hashing, which takes long enough for a tracer to attach meanwhile, and after
    // everything else: a tracer, a filter or a thread's lost group found here refuses whatever
    // came before.
    return checkEveryThread(code, group, deadline, kThreadsAgainStep, steps);
}

}  // namespace quillfen::platform
