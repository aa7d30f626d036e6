// Build-time settings of the daemon: every tunable value lives here, once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quillfen {

inline constexpr std::string_view kHelperVersion = "1";
inline constexpr std::string_view kSocketPath = "/var/run/quillfen.helper.sock";

inline constexpr std::size_t kMaxRequestLength = 65536;
inline constexpr int kReadTimeoutSeconds = 2;
// Bounds the whole request line, counted from the end of the caller check: the read
// time-out alone lets a caller that sends a byte before each expiry hold the daemon.
inline constexpr int kRequestDeadlineSeconds = 10;
// Bounds how long a client that stops reading can hold the single-threaded daemon.
inline constexpr int kWriteTimeoutSeconds = 10;

inline constexpr std::int64_t kDefaultToolTimeout = 60;
inline constexpr std::int64_t kMinToolTimeout = 1;
inline constexpr std::int64_t kMaxToolTimeout = 600;
// How long a killed tool may take to be reaped before it is answered for as killed and
// left to be reaped later (a tool stuck in the kernel, on a hung mount, never ends).
inline constexpr int kReapWaitSeconds = 10;

inline constexpr std::size_t kMaxOutputBytes = 1048576;
// The longest reply line the daemon can write, its line feed excluded: both streams at
// the cap with every byte written as a six-byte JSON escape, the note and the object
// around them. Clients refuse anything longer as not from the daemon.
inline constexpr std::size_t kMaxResponseLength = 2 * 6 * kMaxOutputBytes + 4096;

// The caller check reads at most this many entries of the caller's descriptor table when it
// looks for the connection; a caller with more is refused, so none costs more than this.
inline constexpr std::size_t kMaxPeerDescriptors = 4096;

// The caller check's own bounds, so that no local user can make it slow: a process with more
// executable mappings than any real client is refused before any file is judged, and a check
// that takes longer than this is refused wherever it is.
inline constexpr std::size_t kMaxExecutableMappings = 4096;
// The same for threads, whose status files the check reads one by one.
inline constexpr std::size_t kMaxThreads = 1024;
inline constexpr int kMaxCallerCheckMilliseconds = 1000;
// The system-file verdicts kept across checks, each a descriptor the daemon holds: a client's
// libraries lie in a handful of directories. A check that finds either table full empties both.
// Upper bounds: the descriptor budget below may allow fewer.
inline constexpr std::size_t kMaxSystemDirectories = 32;
inline constexpr std::size_t kMaxSystemFiles = 128;
// The watches over those (an inotify instance and the mount table): two kept descriptors,
// taken from the budget below only when at least kMinBudgetBesideWatches of it is left for the
// rest, since with fewer held directories they would save too little to pay for themselves.
inline constexpr std::size_t kSystemWatchDescriptors = 2;
inline constexpr std::size_t kMinBudgetBesideWatches = 16;
// What the watches reported is read at the start of a check in reads of this many bytes, at
// most kMaxWatchEventReads of them: whatever is left only makes the next check ask again too.
inline constexpr std::size_t kWatchEventBufferBytes = 16384;
inline constexpr std::size_t kMaxWatchEventReads = 64;

// What the caller check keeps between connections (signature_cache.h and digest_cache.h in
// src/platform/linux/caches/). Verified signature blocks: a few KiB of decoded certificates each,
// so at most about 1 MiB in all. File digests: one descriptor each, held with a read lease, for the
// client and its team's libraries.
inline constexpr std::size_t kSignatureCacheEntries = 32;
// Verified signer chains, a few KiB of decoded certificates each: every signed copy of the
// client and the team's libraries share one or two.
inline constexpr std::size_t kSignatureChainCacheEntries = 8;
// Certificates decoded from blocks, about 2 KiB each: those of the kept chains, and a few more.
inline constexpr std::size_t kDecodedCertificateEntries = 16;
inline constexpr std::size_t kDigestCacheEntries = 64;

// What the daemon needs at once besides what it keeps, as counted with strace serving a
// client and an exec with nothing kept: its own 5 (0 to 2, the listening socket, the SIGCHLD
// signalfd); the connection 1; one check at its peak 7 (the caller's /proc directory and its
// executable held throughout, then at most four more at once: the pagemap, the mapped file
// and the walk's directory and file found, or a thread's directory, its fd directory and an
// fdinfo below the task directory; and one for a digest taken while its cache is full); one
// exec at its peak 7 (two capture files, the tool's pidfd, and a walk of the tool's processes:
// a pidfd, a stat, a task directory and its children list).
inline constexpr std::size_t kReservedDescriptors = 5 + 1 + 7 + 7;
// The process of the last connection, kept for its next one: its /proc directory, its status,
// task and fd directories and one fdinfo file, and its pidfd.
inline constexpr std::size_t kKeptPeerDescriptors = 6;
// Of the soft RLIMIT_NOFILE less that reserve, the share that everything kept between
// connections may hold (the diagnostics socket, the peer process, digests, system files), so that
// however low the limit, a check and an exec always find descriptors free. Read again at each
// check: the limit may be lowered while the daemon runs (prlimit).
inline constexpr double kKeptDescriptorShare = 0.5;

// Lease breaks raise SIGRTMIN plus this; the C library keeps none above SIGRTMIN for itself.
inline constexpr int kLeaseBreakSignalOffset = 0;
// device-mapper and md layers followed down to the disks below a file system.
inline constexpr std::size_t kMaxBlockLayerDepth = 8;

// The exec request's fixed rejections, in the order they are tested: the daemon answers with
// them, and the client library tells them apart by them. The missing executable's text ends
// with the requested path.
inline constexpr std::string_view kInvalidJsonRejection = "requête JSON invalide";
inline constexpr std::string_view kBadPathRejection = "\"path\" absent ou non absolu";
inline constexpr std::string_view kMissingExecutablePrefix = "exécutable introuvable : ";
inline constexpr std::string_view kBadArgsRejection = "\"args\" doit être un tableau de chaînes";

inline constexpr std::string_view kClientRequirementText =
    "identifier \"quillfen\" and anchor apple generic and "
    "certificate 1[field.1.2.840.113635.100.6.2.6] and "
    "certificate leaf[field.1.2.840.113635.100.6.1.13] and "
    "certificate leaf[subject.OU] = \"R7TQ2MX5LB\"";

// Darwin only: the peer-token socket option and the spawn flag that closes every
// inherited descriptor. The Linux build reaches the same ends through src/platform/
// (SO_PEERCRED with a pidfd, and posix_spawn_file_actions_addclosefrom_np).
inline constexpr std::int32_t kSolLocal = 0;                       // SOL_LOCAL
inline constexpr std::int32_t kLocalPeerToken = 6;                 // LOCAL_PEERTOKEN
inline constexpr std::int16_t kPosixSpawnCloexecDefault = 0x4000;  // POSIX_SPAWN_CLOEXEC_DEFAULT

}  // namespace quillfen
