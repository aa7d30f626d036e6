// The caller check in-process: compiling requirements, the peer token, and the refusal
// of this (unsigned) test binary with the pid the token names.
#include "caller/caller_check.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "support/test_files.h"

namespace quillfen {
namespace {

using testing::StderrCapture;

struct SocketPair {
    UniqueFd daemon;
    UniqueFd client;
};

SocketPair makeSocketPair() {
    int fds[2] = {-1, -1};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

TEST(MakeClientRequirement, CompilesTheBuiltInRequirementSilently) {
    StderrCapture capture;
    const std::optional<platform::RequirementRef> requirement =
        makeClientRequirement(kClientRequirementText);
    ASSERT_TRUE(requirement);
    EXPECT_TRUE(*requirement);
    EXPECT_EQ(capture.text(), "");
}

TEST(MakeClientRequirement, LogsTheStatusOfTextThatDoesNotCompile) {
    const char* texts[] = {"", "identifier", "identifier \"quillfen\" and", "n'importe quoi"};
    for (const char* text : texts) {
        StderrCapture capture;
        EXPECT_FALSE(makeClientRequirement(text)) << text;
        EXPECT_EQ(capture.text(),
                  "QuillfenHelper: exigence de signature invalide, OSStatus -67052\n")
            << text;
    }
}

TEST(PeerAuditToken, NamesThePeerProcessInWordFive) {
    SocketPair pair = makeSocketPair();
    const platform::VerificationCachesRef caches = platform::makeVerificationCaches();
    StderrCapture capture;
    const std::optional<platform::AuditToken> token =
        peerAuditToken(pair.daemon.get(), caches.get());
    ASSERT_TRUE(token);
    EXPECT_EQ((*token)[5], static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(capture.text(), "");
}

TEST(PeerAuditToken, IsMissingOnADescriptorThatIsNoSocket) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    UniqueFd readEnd(fds[0]);
    UniqueFd writeEnd(fds[1]);
    const platform::VerificationCachesRef caches = platform::makeVerificationCaches();
    StderrCapture capture;
    EXPECT_FALSE(peerAuditToken(readEnd.get(), caches.get()));
    EXPECT_EQ(capture.text(), "QuillfenHelper: jeton d'audit indisponible, errno " +
                                  std::to_string(ENOTSOCK) + "\n");
}

// The peer is this test's own process: unsigned, and not installed as the client is, which the
// check's first step refuses.
TEST(IsAuthorizedClient, RefusesUnprotectedPeerNamingItsPid) {
    const std::optional<platform::RequirementRef> requirement =
        makeClientRequirement(kClientRequirementText);
    ASSERT_TRUE(requirement && *requirement);
    SocketPair pair = makeSocketPair();
    const platform::VerificationCachesRef caches = platform::makeVerificationCaches();
    StderrCapture capture;
    EXPECT_FALSE(isAuthorizedClient(pair.daemon.get(), **requirement, caches.get()));
    EXPECT_EQ(capture.text(), "QuillfenHelper: appelant refusé (pid " + std::to_string(::getpid()) +
                                  ") : signature non conforme, OSStatus -66993\n");
}

TEST(IsAuthorizedClient, RefusesWithoutTokenAndLogsOnlyThat) {
    const std::optional<platform::RequirementRef> requirement =
        makeClientRequirement(kClientRequirementText);
    ASSERT_TRUE(requirement && *requirement);
    UniqueFd unconnected(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const platform::VerificationCachesRef caches = platform::makeVerificationCaches();
    StderrCapture capture;
    EXPECT_FALSE(isAuthorizedClient(unconnected.get(), **requirement, caches.get()));
    const std::string log = capture.text();
    EXPECT_EQ(log, "QuillfenHelper: jeton d'audit indisponible, errno " + std::to_string(ENOTCONN) +
                       "\n");
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

}  // namespace
}  // namespace quillfen
