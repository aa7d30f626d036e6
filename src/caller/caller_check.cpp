// The caller check: the peer is found by its audit token, never by its process id, so a
// pid reused by another process between connect and check cannot pass for the client.
#include "caller/caller_check.h"

#include <cerrno>
#include <string>
#include <utility>

#include "base/log.h"
#include "base/step_times.h"
#include "util/errno_or.h"

namespace quillfen {

namespace {

constexpr std::size_t kTokenPidWord = 5;

std::string refusalLine(std::uint32_t pid, std::string_view reason, platform::OSStatus status) {
    return "appelant refusé (pid " + std::to_string(pid) + ") : " + std::string(reason) +
           ", OSStatus " + std::to_string(status);
}

std::string tokenFailureLine(int error) {
    return "jeton d'audit indisponible, errno " + std::to_string(error);
}

// The token as getPeerToken gives it, or the errno of the query that failed (0 when it
// succeeded with another length: it failed no call, and must not log a stale value).
ErrnoOr<platform::AuditToken> queryPeerToken(int fd, platform::VerificationCaches* caches,
                                             platform::CheckSteps* steps) {
    // getPeerToken is the Linux stand-in for getsockopt(kSolLocal, kLocalPeerToken).
    platform::AuditToken token{};
    socklen_t length = platform::kAuditTokenSize;
    const int result = platform::getPeerToken(fd, token.data(), &length, caches, steps);
    // Taken at once, so the line names the errno of the failed query and nothing later.
    const int error = result == 0 ? 0 : errno;
    if (result == 0 && length == platform::kAuditTokenSize) {
        return ErrnoOr<platform::AuditToken>{token, 0};
    }
    return failedWith<platform::AuditToken>(error);
}

// One run of the whole check, token, lookup and validity: nothing when the caller passes,
// else the line that refuses it, and whether the daemon ran out of descriptors on the way.
struct Refusal {
    std::string line;
    bool outOfDescriptors = false;
};

// The lookup and the validity check of one token.
std::optional<Refusal> checkToken(const platform::AuditToken& token,
                                  const platform::Requirement& requirement,
                                  platform::VerificationCaches* caches,
                                  platform::CheckSteps* steps) {
    // Only for the log lines: the lookup below goes by the whole token.
    const std::uint32_t pid = token[kTokenPidWord];

    const platform::GuestAttributesRef attributes = platform::makeGuestAuditAttributes(token);
    platform::CodeRef code;
    const platform::OSStatus guestStatus =
        platform::copyGuestWithAttributes(*attributes, &code, caches, steps);
    // The daemon's own shortage is no verdict on the caller's code: never "not found".
    if (guestStatus == platform::kStatusInternalError) {
        return Refusal{refusalLine(pid, "signature non conforme", guestStatus), true};
    }
    if (guestStatus != platform::kStatusSuccess || !code) {
        return Refusal{refusalLine(pid, "code introuvable", guestStatus)};
    }

    const platform::OSStatus validity = platform::checkValidity(*code, requirement, caches, steps);
    if (validity != platform::kStatusSuccess) {
        return Refusal{refusalLine(pid, "signature non conforme", validity),
                       validity == platform::kStatusInternalError};
    }
    return std::nullopt;
}

std::optional<Refusal> checkCaller(int fd, const platform::Requirement& requirement,
                                   platform::VerificationCaches* caches,
                                   platform::CheckSteps* steps) {
    const ErrnoOr<platform::AuditToken> query = queryPeerToken(fd, caches, steps);
    if (!query.value) {
        return Refusal{tokenFailureLine(query.error),
                       query.error == EMFILE || query.error == ENFILE};
    }
    return checkToken(*query.value, requirement, caches, steps);
}

}  // namespace

std::optional<platform::RequirementRef> makeClientRequirement(std::string_view text) {
    platform::RequirementRef requirement;
    const platform::OSStatus status = platform::createRequirementWithString(text, &requirement);
    if (status != platform::kStatusSuccess) {
        logMessage("exigence de signature invalide, OSStatus " + std::to_string(status));
        return std::nullopt;  // releases whatever object came back
    }
    return requirement;
}

std::optional<platform::AuditToken> peerAuditToken(int fd, platform::VerificationCaches* caches) {
    const ErrnoOr<platform::AuditToken> query = queryPeerToken(fd, caches, nullptr);
    if (!query.value) {
        logMessage(tokenFailureLine(query.error));
    }
    return query.value;
}

std::optional<std::string> refusalOfToken(const platform::AuditToken& token,
                                          const platform::Requirement& requirement,
                                          platform::VerificationCaches* caches,
                                          platform::CheckSteps* steps) {
    std::optional<Refusal> refusal = checkToken(token, requirement, caches, steps);
    if (!refusal) {
        return std::nullopt;
    }
    return std::move(refusal->line);
}

bool isAuthorizedClient(int fd, const platform::Requirement& requirement,
                        platform::VerificationCaches* caches, StepTimes* times) {
#ifdef QUILLFEN_STEP_TIMING
    // Steps that only time: nothing is recorded, no finding is made.
    platform::CheckSteps timing;
    timing.times = times;
    platform::CheckSteps* steps = times != nullptr ? &timing : nullptr;
#else
    platform::CheckSteps* steps = nullptr;
#endif
    // Each run first fits what is kept to the descriptor limit as it is now. A run that ran
    // out of descriptors anyway (the limit lowered meanwhile, a system-wide shortage) is run
    // once more with nothing kept; only that run's refusal is logged.
    for (int run = 1;; ++run) {
        platform::fitVerificationCaches(caches);
        markCheckStep(times, "fitVerificationCaches");
        const std::optional<Refusal> refusal = checkCaller(fd, requirement, caches, steps);
        // What is left once the last step is done: the code's descriptors released.
        markCheckStep(times, "fin du contrôle");
        if (!refusal) {
            return true;
        }
        if (!refusal->outOfDescriptors || run == 2) {
            logMessage(refusal->line);
            return false;
        }
        platform::dropVerificationCaches(caches);
    }
}

}  // namespace quillfen
