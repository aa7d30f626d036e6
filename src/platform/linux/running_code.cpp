// The code a process runs besides its main executable: the rules that admit each of its
// executable mappings (the executable itself, system files, files signed by its team).
#include "platform/linux/running_code.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <set>
#include <utility>

#include "base/constants.h"
#include "platform/linux/cached_verification.h"
#include "platform/linux/caches/block_device_rule.h"
#include "platform/linux/caches/descriptor_budget.h"
#include "platform/linux/caches/system_file_cache.h"
#include "platform/linux/check_steps.h"
#include "platform/linux/signing/certificates.h"
#include "platform/linux/signing/code_signature.h"
#include "platform/linux/verification_caches.h"
#include "util/errno_or.h"
#include "util/unique_fd.h"

namespace quillfen::platform {
namespace {

// Executable pages that the kernel itself maps into every process, or into a traced one
// (uprobes' out-of-line area): no file is behind them and no user code can be named so.
constexpr std::array<std::string_view, 3> kKernelCodeNames = {"[vdso]", "[vsyscall]", "[uprobes]"};

// Bits of a pagemap entry (the kernel's admin-guide/mm/pagemap): present in memory, swapped
// out, and a page of a file (or shared memory) rather than a process's own anonymous copy.
constexpr std::uint64_t kPagePresent = 1ULL << 63;
constexpr std::uint64_t kPageSwapped = 1ULL << 62;
constexpr std::uint64_t kPageFile = 1ULL << 61;
constexpr std::size_t kPagemapEntrySize = sizeof(std::uint64_t);
// Entries read per pread: 4 KiB, 2 MiB of mapping.
constexpr std::size_t kPagemapChunkEntries = 512;

using Clock = std::chrono::steady_clock;

// PAGEMAP_SCAN's argument and its one result (the kernel's linux/fs.h, Linux 6.7; Debian 12's
// headers predate it). Asked for pages that are present or swapped out and not a file's: the
// test of isPrivateCopyEntry, made by the kernel on its own page tables.
struct PageRegion {
    std::uint64_t start;
    std::uint64_t end;
    std::uint64_t categories;
};
struct PagemapScan {
    std::uint64_t size;
    std::uint64_t flags;
    std::uint64_t start;
    std::uint64_t end;
    std::uint64_t walkEnd;  // out
    std::uint64_t vec;
    std::uint64_t vecLength;
    std::uint64_t maxPages;
    std::uint64_t categoryInverted;
    std::uint64_t categoryMask;
    std::uint64_t categoryAnyOfMask;
    std::uint64_t returnMask;
};
static_assert(sizeof(PagemapScan) == 96);
constexpr unsigned long kPagemapScan = _IOWR('f', 16, PagemapScan);
constexpr std::uint64_t kPageIsFile = 1U << 2;
constexpr std::uint64_t kPageIsPresent = 1U << 3;
constexpr std::uint64_t kPageIsSwapped = 1U << 4;

// Whether the mapping holds a private copy of a page, or the errno of a query that failed.
ErrnoOr<bool> scanForPrivateCopy(int pagemapFd, const Mapping& mapping) {
    PageRegion found{};
    PagemapScan scan{};
    scan.size = sizeof(scan);
    scan.start = mapping.start;
    scan.end = mapping.end;
    scan.vec = reinterpret_cast<std::uintptr_t>(&found);
    scan.vecLength = 1;
    scan.maxPages = 1;  // the first one decides
    scan.categoryInverted = kPageIsFile;
    scan.categoryMask = kPageIsFile;
    scan.categoryAnyOfMask = kPageIsPresent | kPageIsSwapped;
    scan.returnMask = kPageIsFile | kPageIsPresent | kPageIsSwapped;
    for (;;) {
        const int regions = ::ioctl(pagemapFd, kPagemapScan, &scan);
        const int error = regions < 0 ? errno : 0;
        if (error == EINTR) {
            continue;
        }
        if (regions < 0) {
            return failedWith<bool>(error);
        }
        return ErrnoOr<bool>{regions != 0, 0};
    }
}

bool isKernelCode(const Mapping& mapping) {
    if (mapping.inode != 0) {
        return false;
    }
    for (const std::string_view name : kKernelCodeNames) {
        if (mapping.path == name) {
            return true;
        }
    }
    return false;
}

std::string hex(std::uint64_t value) {
    std::array<char, 16> digits{};
    const auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), value, 16);
    return std::string(digits.data(), end);
}

// Owned by root and writable by nobody else.
bool isRootOnly(const struct stat& st) {
    return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The team identifier of a signing leaf: the organisational units of its subject, as UTF-8.
std::vector<std::string> teamOf(const X509* leaf) {
    std::vector<std::string> team;
    for (std::optional<std::string>& unit :
         subjectAttributeValues(leaf, NID_organizationalUnitName)) {
        // A unit that does not convert leaves the team unknown: then no file is the team's.
        if (!unit) {
            return {};
        }
        team.push_back(std::move(*unit));
    }
    return team;
}

// Library validation: a file signed in our format, to our anchors, by the executable's team.
bool isSignedByTeam(int fd, const std::vector<std::string>& team, X509_STORE* anchors,
                    VerificationCaches* caches) {
    if (team.empty()) {
        return false;
    }
    const SignatureCheck signature =
        verifyCodeThroughCaches(fd, anchors, &caches->signatures, &caches->digests);
    return signature.status == kStatusSuccess &&
           teamOf(sk_X509_value(signature.chain.get(), 0)) == team;
}

std::string readLinkAt(int dirFd, const std::string& name) {
    std::array<char, 8192> target{};
    const ssize_t n = ::readlinkat(dirFd, name.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<std::size_t>(n) == target.size()) {
        return {};
    }
    return std::string(target.data(), static_cast<std::size_t>(n));
}

std::string mapFilesName(const Mapping& mapping) {
    return "map_files/" + hex(mapping.start) + "-" + hex(mapping.end);
}

// A mapping as a finding names it: its range and what the kernel shows of it.
std::string rangeText(const Mapping& mapping) {
    return hex(mapping.start) + "-" + hex(mapping.end) + " " +
           (mapping.path.empty() ? std::string("(anonyme)") : mapping.path);
}

// Why a mapped file was refused, by the status that refused it.
std::string mappedFileText(int procDirFd, const Mapping& mapping, OSStatus status) {
    const std::string path = mapping.path.empty() ? rangeText(mapping) : mapping.path;
    switch (status) {
        case kStatusSignatureNotVerifiable: {
            UniqueFd found(::openat(procDirFd, mapFilesName(mapping).c_str(), O_PATH | O_CLOEXEC));
            return path + " : " + (found.valid() ? fileSystemText(found.get()) : "?") +
                   ", dont le noyau ne sert pas lui-même les octets";
        }
        case kStatusUnsignedNestedCode:
            return path +
                   " : ni fichier système (root seul, jusqu'à /), ni signé par l'équipe de "
                   "l'exécutable";
        case kStatusNoSuchCode:
            return path + " : illisible par map_files, ou changé pendant le contrôle";
        case kStatusInternalError:
            return path + " : le démon manque de descripteurs";
        default:
            return path;
    }
}

// What the cheap look at one mapped file leaves to judge.
enum class FileVerdict { walkAsSystemFile, verifySignature };

// One file-backed executable mapping, opened through map_files rather than by its path,
// which its owner may have renamed or replaced. map_files needs CAP_SYS_ADMIN (or, from
// Linux 5.9, CAP_CHECKPOINT_RESTORE) in the initial user namespace: the daemon runs as root.
// Only what costs a few system calls is judged here: where the file lies, whether it is the
// mapped one, and whether it can be a system file or carries a signature at all.
OSStatus lookAtMappedFile(int procDirFd, const Mapping& mapping, FileVerdict* verdict) {
    const std::string name = mapFilesName(mapping);
    // O_PATH first: it asks nothing of the file system, so a FUSE server is not consulted
    // (nor can it refuse root, as it does without allow_other) before it is recognised.
    UniqueFd found(::openat(procDirFd, name.c_str(), O_PATH | O_CLOEXEC));
    if (!found.valid()) {
        return isOutOfDescriptors(errno) ? kStatusInternalError : kStatusNoSuchCode;
    }
    if (!isKernelServedFileSystem(found.get())) {
        return kStatusSignatureNotVerifiable;
    }
    // The range may have been unmapped and mapped again since maps was read.
    struct stat st {};
    if (::fstat(found.get(), &st) != 0 || st.st_dev != mapping.device ||
        st.st_ino != mapping.inode) {
        return kStatusNoSuchCode;
    }
    // Code comes from regular files; and opening anything else for reading would run its
    // driver's open (a device, a FIFO that waits for a writer).
    if (!S_ISREG(st.st_mode)) {
        return kStatusUnsignedNestedCode;
    }
    if (isRootOnly(st)) {
        *verdict = FileVerdict::walkAsSystemFile;
        return kStatusSuccess;
    }
    // Non-blocking: a lease that the caller holds on its own file answers EWOULDBLOCK at once
    // instead of holding the daemon for the kernel's lease-break time.
    UniqueFd file(::openat(procDirFd, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid() && isOutOfDescriptors(errno)) {
        return kStatusInternalError;
    }
    struct stat opened {};
    if (!file.valid() || ::fstat(file.get(), &opened) != 0 || opened.st_dev != st.st_dev ||
        opened.st_ino != st.st_ino) {
        return kStatusNoSuchCode;
    }
    SignatureLayout layout;
    if (locateSignature(file.get(), static_cast<std::uint64_t>(opened.st_size), &layout).status !=
        kStatusSuccess) {
        return kStatusUnsignedNestedCode;
    }
    *verdict = FileVerdict::verifySignature;
    return kStatusSuccess;
}

// Opens the file of a mapping through map_files, never waiting on a lease: kStatusSuccess
// when it is still the mapped file, kStatusInternalError when the daemon has no descriptor
// left, kStatusNoSuchCode otherwise.
OSStatus openMappedFile(int procDirFd, const Mapping& mapping, int flags, UniqueFd* fd,
                        struct stat* st) {
    const int opened =
        ::openat(procDirFd, mapFilesName(mapping).c_str(), flags | O_NONBLOCK | O_CLOEXEC);
    const int error = opened < 0 ? errno : 0;
    fd->reset(opened);
    if (opened < 0) {
        return isOutOfDescriptors(error) ? kStatusInternalError : kStatusNoSuchCode;
    }
    if (::fstat(fd->get(), st) != 0 || st->st_dev != mapping.device ||
        st->st_ino != mapping.inode) {
        fd->reset();
        return kStatusNoSuchCode;
    }
    return kStatusSuccess;
}

// The costly part: the walk from "/" for a candidate system file, then the signature. A file
// found a system file by an earlier check, under the kernel's same name for the mapping, is
// confirmed by its held directories instead (system_file_cache.cpp says why that is the same
// verdict); the name comes from the kernel either way, and the mapped inode from map_files.
OSStatus judgeMappedFile(int procDirFd, const Mapping& mapping, FileVerdict verdict,
                         const std::vector<std::string>& team, X509_STORE* anchors,
                         SystemWalk* walk, VerificationCaches* caches) {
    struct stat st {};
    if (verdict == FileVerdict::walkAsSystemFile) {
        UniqueFd mapped;
        if (const OSStatus opened = openMappedFile(procDirFd, mapping, O_PATH, &mapped, &st);
            opened != kStatusSuccess) {
            return opened;
        }
        if (isKnownSystemFile(walk, mapping.path, st, mapped.get()) ||
            walkSystemFile(walk, readLinkAt(procDirFd, mapFilesName(mapping)), st, mapped.get())) {
            return kStatusSuccess;
        }
        if (walk->outOfDescriptors) {
            return kStatusInternalError;
        }
    }
    UniqueFd file;
    if (const OSStatus opened = openMappedFile(procDirFd, mapping, O_RDONLY, &file, &st);
        opened != kStatusSuccess) {
        return opened;
    }
    return isSignedByTeam(file.get(), team, anchors, caches) ? kStatusSuccess
                                                             : kStatusUnsignedNestedCode;
}

}  // namespace

bool isAnonymousCode(const Mapping& mapping) {
    return mapping.executable && mapping.inode == 0 && !isKernelCode(mapping);
}

bool isSystemFile(const std::string& path, const struct stat& file) {
    SystemFileCache cache;
    SystemWalk walk = beginSystemWalk(&cache);
    return walkSystemFile(&walk, path, file);
}

bool isPrivateCopyEntry(std::uint64_t entry) {
    return (entry & (kPagePresent | kPageSwapped)) != 0 && (entry & kPageFile) == 0;
}

OSStatus checkMappedPages(int pagemapFd, const Mapping& mapping, Clock::time_point deadline,
                          PagesSource source) {
    if (Clock::now() >= deadline) {
        return kStatusTooBig;
    }
    if (source == PagesSource::kernelScan) {
        const ErrnoOr<bool> privateCopy = scanForPrivateCopy(pagemapFd, mapping);
        if (privateCopy.value) {
            return *privateCopy.value ? kStatusStaticCodeNotFound : kStatusSuccess;
        }
        // ENOTTY from a kernel before 6.7, or from a file that is not the kernel's; EINVAL
        // from a kernel that takes the query in another shape. The entries then, rather
        // than no caller at all.
        if (privateCopy.error != ENOTTY && privateCopy.error != EINVAL) {
            return kStatusNoSuchCode;
        }
    }
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    std::array<std::uint64_t, kPagemapChunkEntries> entries{};
    for (std::uint64_t first = mapping.start / page, last = mapping.end / page; first < last;) {
        if (Clock::now() >= deadline) {
            return kStatusTooBig;
        }
        const std::uint64_t count = std::min<std::uint64_t>(last - first, entries.size());
        const auto bytes = static_cast<std::size_t>(count * kPagemapEntrySize);
        const ssize_t n = ::pread(pagemapFd, entries.data(), bytes,
                                  static_cast<off_t>(first * kPagemapEntrySize));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0 || static_cast<std::size_t>(n) % kPagemapEntrySize != 0) {
            return kStatusNoSuchCode;
        }
        const std::size_t got = static_cast<std::size_t>(n) / kPagemapEntrySize;
        for (std::size_t i = 0; i < got; ++i) {
            if (isPrivateCopyEntry(entries[i])) {
                return kStatusStaticCodeNotFound;
            }
        }
        first += got;
    }
    return kStatusSuccess;
}

OSStatus checkRunningCode(int procDirFd, const struct stat& executable, const X509* leaf,
                          X509_STORE* anchors, Clock::time_point deadline,
                          VerificationCaches* caches, CheckSteps* steps) {
    constexpr std::string_view kMappingsStep = "projections";
    constexpr std::string_view kFileStep = "fichier projeté";
    constexpr std::string_view kPagesStep = "pages";
    const auto tooLate = [] {
        return "délai de " + std::to_string(kMaxCallerCheckMilliseconds) + " ms dépassé";
    };
    // Bounded before anything else is looked at: no caller can make the walks below long.
    const ErrnoOr<std::vector<Mapping>> read =
        readExecutableMappings(procDirFd, kMaxExecutableMappings);
    if (!read.value) {
        return noteStep(steps, kMappingsStep,
                        isOutOfDescriptors(read.error) ? kStatusInternalError : kStatusNoSuchCode,
                        [&] { return "maps illisible, errno " + std::to_string(read.error); });
    }
    const std::vector<Mapping>* mappings = &*read.value;
    if (mappings->size() > kMaxExecutableMappings) {
        return noteStep(steps, kMappingsStep, kStatusTooBig, [] {
            return "plus de " + std::to_string(kMaxExecutableMappings) + " projections exécutables";
        });
    }
    // Code with no file behind it is refused before any file is looked at.
    bool executableMapped = false;
    for (const Mapping& mapping : *mappings) {
        if (isAnonymousCode(mapping)) {
            return noteStep(steps, kMappingsStep, kStatusStaticCodeNotFound, [&] {
                return rangeText(mapping) + " : mémoire exécutable sans fichier derrière";
            });
        }
        executableMapped |=
            mapping.device == executable.st_dev && mapping.inode == executable.st_ino;
    }
    // A process that no longer maps its executable has exited, or runs something else.
    if (!executableMapped) {
        return noteStep(steps, kMappingsStep, kStatusNoSuchCode,
                        [] { return std::string("l'exécutable n'est plus projeté"); });
    }
    noteStep(steps, kMappingsStep, kStatusSuccess, [&] {
        return std::to_string(mappings->size()) +
               " projection(s) exécutable(s), toutes de fichiers ou du noyau";
    });
    // Each file once, however many segments it has; the executable is judged already. The
    // few system calls that refuse most callers first; the pages, the walks and the hashing,
    // which cost in proportion to what is mapped, last.
    std::set<std::pair<dev_t, ino_t>> seen{{executable.st_dev, executable.st_ino}};
    std::vector<std::pair<const Mapping*, FileVerdict>> pending;
    SystemWalk walk = beginSystemWalk(&caches->systemFiles);
    for (const Mapping& mapping : *mappings) {
        if (mapping.inode == 0 || !seen.insert({mapping.device, mapping.inode}).second) {
            continue;
        }
        if (Clock::now() >= deadline) {
            return noteStep(steps, kFileStep, kStatusTooBig, tooLate);
        }
        // A system file held since an earlier check is confirmed by its names alone: the
        // numbers the kernel shows for the mapping name it (system_file_cache.cpp).
        if (isHeldSystemFile(&walk, mapping.path, mapping.device, mapping.inode)) {
            noteStep(steps, kFileStep, kStatusSuccess,
                     [&] { return mapping.path + " : fichier système, gardé d'un contrôle"; });
            continue;
        }
        if (walk.outOfDescriptors) {
            return noteStep(steps, kFileStep, kStatusInternalError,
                            [] { return std::string("le démon manque de descripteurs"); });
        }
        FileVerdict verdict = FileVerdict::verifySignature;
        if (const OSStatus status = lookAtMappedFile(procDirFd, mapping, &verdict);
            status != kStatusSuccess) {
            return noteStep(steps, kFileStep, status,
                            [&] { return mappedFileText(procDirFd, mapping, status); });
        }
        pending.emplace_back(&mapping, verdict);
    }
    // Every page must be the file's own, or the kernel's: a page made writable and changed,
    // or written through /proc/<pid>/mem, is a private copy that no signature covers.
    UniqueFd pagemap(::openat(procDirFd, "pagemap", O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    const int pagemapError = pagemap.valid() ? 0 : errno;
    if (!pagemap.valid()) {
        return noteStep(steps, kPagesStep,
                        isOutOfDescriptors(pagemapError) ? kStatusInternalError : kStatusNoSuchCode,
                        [&] { return "pagemap illisible, errno " + std::to_string(pagemapError); });
    }
    for (const Mapping& mapping : *mappings) {
        // The one kernel page outside the process's address space, which nobody can write.
        if (mapping.inode == 0 && mapping.path == "[vsyscall]") {
            continue;
        }
        if (const OSStatus status = checkMappedPages(pagemap.get(), mapping, deadline);
            status != kStatusSuccess) {
            return noteStep(steps, kPagesStep, status, [&] {
                return rangeText(mapping) +
                       (status == kStatusStaticCodeNotFound
                            ? " : tient une copie privée d'une page (écrite depuis sa projection)"
                        : status == kStatusTooBig ? " : " + tooLate()
                                                  : " : pages illisibles");
            });
        }
    }
    noteStep(steps, kPagesStep, kStatusSuccess, [] {
        return std::string("chaque page exécutable est celle de son fichier ou du noyau");
    });
    const std::vector<std::string> team = teamOf(leaf);
    for (const auto& [mapping, verdict] : pending) {
        if (Clock::now() >= deadline) {
            return noteStep(steps, kFileStep, kStatusTooBig, tooLate);
        }
        const OSStatus status =
            judgeMappedFile(procDirFd, *mapping, verdict, team, anchors, &walk, caches);
        noteStep(steps, kFileStep, status, [&, mapping = mapping, verdict = verdict] {
            if (status == kStatusSuccess) {
                return mapping->path + (verdict == FileVerdict::walkAsSystemFile
                                            ? " : fichier système"
                                            : " : signé par l'équipe de l'exécutable");
            }
            return mappedFileText(procDirFd, *mapping, status);
        });
        if (status != kStatusSuccess) {
            return status;
        }
    }
    return kStatusSuccess;
}

}  // namespace quillfen::platform
