// The code-signing operations that caller verification relies on. On Darwin these are
// getsockopt(LOCAL_PEERTOKEN) and the Security framework; this is their Linux stand-in,
// with the same contract: a status of 0 for success, the Darwin code-signing status
// values for failures, and owners that release every object on every path.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/step_times.h"
#include "platform/os_status.h"
#include "platform/requirement.h"

namespace quillfen::platform {

// The peer token: eight 32-bit words; word 5 is the pid, words 1 and 2 the uid and gid,
// words 6 and 7 the high and low halves of the process's start time, word 0 the inode of
// the peer's own socket (0 once it is closed). A peer already gone gets kGoneStartTime,
// which no process has, so that its lookup finds no code.
inline constexpr std::size_t kTokenSocketWord = 0;
inline constexpr std::uint64_t kGoneStartTime = UINT64_MAX;
inline constexpr std::size_t kAuditTokenSize = 32;
using AuditToken = std::array<std::uint32_t, 8>;
static_assert(sizeof(AuditToken) == kAuditTokenSize);

struct VerificationCaches;

// What the check did, step by step, for a caller that asks (the diagnosis tool; the daemon asks
// for none): one record per step taken, in order, the refusing one last. Each step point costs
// the daemon one pointer test. In the timing build the daemon passes steps that only sum the
// time of each step into its accept loop's times, and no record is made.
struct CheckStep {
    std::string_view name;  // a fixed text
    OSStatus status = kStatusSuccess;
    std::string finding;  // what it looked at and what it found
};
struct CheckSteps {
    std::vector<CheckStep> steps;
    // A process named by its pid, with no connection to judge: the steps that need one are
    // recorded as skipped rather than run.
    bool withoutConnection = false;
#ifdef QUILLFEN_STEP_TIMING
    StepTimes* times = nullptr;  // when set, the steps are timed instead of recorded
#endif
};

// Stand-in for getsockopt(fd, SOL_LOCAL, LOCAL_PEERTOKEN, token, length): fills up to
// *length bytes and returns 0 with *length set to 32, or -1 with errno set (EMFILE or ENFILE
// when the daemon had no descriptor left to ask with). The kernel is asked through what the
// caches keep open rather than through sockets of its own. steps only ever time it.
int getPeerToken(int fd, void* token, socklen_t* length, VerificationCaches* caches,
                 CheckSteps* steps = nullptr);

struct GuestAttributes;
struct GuestAttributesDeleter {
    void operator()(const GuestAttributes* attributes) const noexcept;
};
using GuestAttributesRef = std::unique_ptr<const GuestAttributes, GuestAttributesDeleter>;

// The token that getPeerToken would give for a peer with this pid, for a process reached by its
// pid rather than through a connection: the start time read from /proc as for a peer, the
// socket word 0 (none is asked), kGoneStartTime when no such process can be read.
AuditToken makeProcessAuditToken(pid_t pid, VerificationCaches* caches, CheckSteps* steps);

// The one-entry dictionary {kSecGuestAttributeAudit: token bytes}.
GuestAttributesRef makeGuestAuditAttributes(const AuditToken& token);

struct Code;
struct CodeDeleter {
    void operator()(const Code* code) const noexcept;
};
using CodeRef = std::unique_ptr<const Code, CodeDeleter>;

// Stand-in for SecCodeCopyGuestWithAttributes(NULL, attributes, 0, &code). What the peer token
// found of the same process is taken rather than found again.
OSStatus copyGuestWithAttributes(const GuestAttributes& attributes, CodeRef* code,
                                 VerificationCaches* caches, CheckSteps* steps = nullptr);

// What the caller check keeps between connections: proofs that still hold. The target
// platform keeps its own inside the Security framework; here start-up makes them once, after
// the signal dispositions are settled (the Linux caches install a lease-break handler), and
// holds them for the daemon's life.
struct VerificationCaches;
struct VerificationCachesDeleter {
    void operator()(VerificationCaches* caches) const noexcept;
};
using VerificationCachesRef = std::unique_ptr<VerificationCaches, VerificationCachesDeleter>;
VerificationCachesRef makeVerificationCaches();
// The same, judging signatures against the certificates of anchorsPem instead of the build's
// own: for a diagnosis in a development build, never for the daemon. Null when no store can be
// made.
VerificationCachesRef makeVerificationCachesTrusting(std::string_view anchorsPem);
// Between two connections, never during a check: drops what no longer holds.
void tidyVerificationCaches(VerificationCaches* caches);
// At the start of each check: trims what is kept to its share of the descriptor limit as it
// stands now (the limit may be lowered while the daemon runs), so that the check finds the
// descriptors it needs.
void fitVerificationCaches(VerificationCaches* caches);
// Drops every kept entry that holds a descriptor: after a check or an accept ran out of them.
void dropVerificationCaches(VerificationCaches* caches);
// A descriptor that turns readable once the process kept from the last connection ends, for
// the accept loop to wait on beside the listening socket; -1 while none is kept. Then
// releaseEndedPeer lets go of what is kept of it.
int keptPeerEnd(const VerificationCaches& caches);
void releaseEndedPeer(VerificationCaches* caches);

// Stand-in for SecCodeCheckValidity(code, 0, requirement). What earlier checks proved
// is reused where it still holds.
OSStatus checkValidity(const Code& code, const Requirement& requirement, VerificationCaches* caches,
                       CheckSteps* steps = nullptr);

}  // namespace quillfen::platform
