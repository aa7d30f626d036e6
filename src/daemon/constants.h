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
// Bounds how long a client that stops reading can hold the single-threaded daemon.
inline constexpr int kWriteTimeoutSeconds = 10;

inline constexpr std::int64_t kDefaultToolTimeout = 60;
inline constexpr std::int64_t kMinToolTimeout = 1;
inline constexpr std::int64_t kMaxToolTimeout = 600;

inline constexpr std::size_t kMaxOutputBytes = 1048576;

// What the caller check keeps between connections (src/platform/signature_cache.h and
// digest_cache.h). Verified signature blocks: a few KiB of decoded certificates each, so at
// most about 1 MiB in all. File digests: one descriptor each, held with a read lease, for
// the client and its team's libraries.
inline constexpr std::size_t kSignatureCacheEntries = 32;
inline constexpr std::size_t kDigestCacheEntries = 64;
// Lease breaks raise SIGRTMIN plus this; the C library keeps none above SIGRTMIN for itself.
inline constexpr int kLeaseBreakSignalOffset = 0;
// device-mapper and md layers followed down to the disks below a file system.
inline constexpr std::size_t kMaxBlockLayerDepth = 8;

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
