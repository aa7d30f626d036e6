// The caller check: the peer is found by its audit token, never by its process id, so a
// pid reused by another process between connect and check cannot pass for the client.
#include "caller/caller_check.h"

#include <cerrno>
#include <string>

#include "daemon/log.h"

namespace quillfen {

namespace {

constexpr std::size_t kTokenPidWord = 5;

void logRefusal(std::uint32_t pid, std::string_view reason, platform::OSStatus status) {
    logMessage("appelant refusé (pid " + std::to_string(pid) + ") : " + std::string(reason) +
               ", OSStatus " + std::to_string(status));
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
    // getPeerToken is the Linux stand-in for getsockopt(kSolLocal, kLocalPeerToken).
    platform::AuditToken token{};
    socklen_t length = platform::kAuditTokenSize;
    const int result = platform::getPeerToken(fd, token.data(), &length, caches);
    // Taken at once, so the line names the errno of the failed query and nothing later. A
    // query that succeeded with another length failed no call: it logs 0, not a stale value.
    const int error = result == 0 ? 0 : errno;
    if (result == 0 && length == platform::kAuditTokenSize) {
        return token;
    }
    logMessage("jeton d'audit indisponible, errno " + std::to_string(error));
    return std::nullopt;
}

bool isAuthorizedClient(int fd, const platform::Requirement& requirement,
                        platform::VerificationCaches* caches) {
    const std::optional<platform::AuditToken> token = peerAuditToken(fd, caches);
    if (!token) {
        return false;
    }
    // Only for the log lines: the lookup below goes by the whole token.
    const std::uint32_t pid = (*token)[kTokenPidWord];

    const platform::GuestAttributesRef attributes = platform::makeGuestAuditAttributes(*token);
    platform::CodeRef code;
    const platform::OSStatus guestStatus =
        platform::copyGuestWithAttributes(*attributes, &code, caches);
    if (guestStatus != platform::kStatusSuccess || !code) {
        logRefusal(pid, "code introuvable", guestStatus);
        return false;
    }

    const platform::OSStatus validity = platform::checkValidity(*code, requirement, caches);
    if (validity != platform::kStatusSuccess) {
        logRefusal(pid, "signature non conforme", validity);
        return false;
    }
    return true;
}

}  // namespace quillfen
