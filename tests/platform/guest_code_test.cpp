// From a connected peer to a verdict: the guest lookup and the validity check, against child
// processes that run signed, unsigned, altered and traced copies of a program that connects
// and waits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/constants.h"
#include "platform/linux/proc_files.h"
#include "platform/linux/verification_caches.h"
#include "platform/security.h"
#include "support/daemon_launcher.h"
#include "support/pid_namespace.h"
#include "support/test_files.h"

namespace quillfen::platform {
namespace {

using quillfen::testing::Identity;
using quillfen::testing::TempDir;
constexpr Identity kGood = quillfen::testing::kGoodIdentity;

// Connects to the socket it is given with SOCK_CLOEXEC and waits, as a client would.
const std::string kHoldingProgram = QUILLFEN_PEER_SWAP_CLIENT;

// Flips a letter of the program's usage text: signed bytes that never run, so the copy still
// connects and waits, and its signature no longer holds.
bool alterUsageText(const std::string& path) {
    std::optional<std::string> bytes = quillfen::testing::readFile(path);
    const std::size_t at = bytes ? bytes->find("Usage:") : std::string::npos;
    if (at == std::string::npos) {
        return false;
    }
    (*bytes)[at] = 'u';
    return quillfen::testing::writeFile(path, *bytes);
}

// A child that runs the program, which connects to us and waits: the token the daemon would
// read.
struct Peer {
    pid_t pid = -1;
    UniqueFd connection;
    AuditToken token{};

    Peer() = default;
    Peer(Peer&& other) noexcept
        : pid(std::exchange(other.pid, -1)),
          connection(std::move(other.connection)),
          token(other.token) {}
    Peer& operator=(Peer&&) = delete;
    ~Peer() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

std::string exeOf(pid_t pid) {
    char target[4096];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t n = ::readlink(link.c_str(), target, sizeof(target) - 1);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

// The peer is forked as usual, or, inside a pid namespace of the test's own, given `pid`.
std::optional<Peer> startPeer(const TempDir& dir, const std::string& program, pid_t pid = 0) {
    const std::string socketPath = dir.file("sock");
    ::unlink(socketPath.c_str());
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
    if (!listener.valid() ||
        ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener.get(), 1) != 0) {
        ADD_FAILURE() << "listener: " << std::strerror(errno);
        return std::nullopt;
    }
    const auto run = [&program, &socketPath] {
        char* const argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("hold"),
                              const_cast<char*>(socketPath.c_str()), nullptr};
        ::execv(program.c_str(), argv);
        ::_exit(127);
    };
    Peer peer;
    if (pid != 0) {
        peer.pid = quillfen::testing::forkWithPid(pid, run);
    } else if ((peer.pid = ::fork()) == 0) {
        run();
    }
    pollfd ready{listener.get(), POLLIN, 0};
    if (peer.pid < 0 || ::poll(&ready, 1, 10000) != 1) {
        ADD_FAILURE() << "the child did not connect";
        return std::nullopt;
    }
    peer.connection.reset(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    socklen_t length = sizeof(peer.token);
    const VerificationCachesRef caches = makeVerificationCaches();
    if (!peer.connection.valid() ||
        getPeerToken(peer.connection.get(), peer.token.data(), &length, caches.get()) != 0) {
        ADD_FAILURE() << "no peer token: " << std::strerror(errno);
        return std::nullopt;
    }
    EXPECT_EQ(exeOf(peer.pid), program);
    return peer;
}

// A copy of the holding program in dir, installed as the client is and signed with identity
// (nothing: unsigned); empty on failure.
std::string installHolder(const TempDir& dir, const std::string& name,
                          const std::optional<Identity>& identity) {
    const std::string program = dir.file(name);
    if (const std::optional<std::string> failure =
            quillfen::testing::installProtectedCopy(kHoldingProgram, program, identity)) {
        ADD_FAILURE() << *failure;
        return {};
    }
    return program;
}

// The copy signed as the client is: a program the guest lookup admits.
std::string signedHolder(const TempDir& dir) {
    return installHolder(dir, "holder", kGood);
}

std::optional<Peer> startSignedPeer(const TempDir& dir) {
    const std::string program = signedHolder(dir);
    return program.empty() ? std::nullopt : startPeer(dir, program);
}

RequirementRef clientRequirement() {
    RequirementRef requirement;
    EXPECT_EQ(createRequirementWithString(kClientRequirementText, &requirement), kStatusSuccess);
    return requirement;
}

OSStatus checkToken(const AuditToken& token, const Requirement& requirement,
                    OSStatus* guestStatus) {
    // Empty and gone with the check: nothing of one check carries over into the next.
    const VerificationCachesRef caches = makeVerificationCaches();
    const GuestAttributesRef attributes = makeGuestAuditAttributes(token);
    CodeRef code;
    *guestStatus = copyGuestWithAttributes(*attributes, &code, caches.get());
    if (*guestStatus != kStatusSuccess) {
        EXPECT_FALSE(code);
        return *guestStatus;
    }
    EXPECT_TRUE(code);
    return checkValidity(*code, requirement, caches.get());
}

struct ProgramCase {
    const char* name;
    std::optional<Identity> identity;  // nothing: unsigned
    bool alteredAfterSigning;
    OSStatus status;
};

TEST(GuestCode, JudgesTheProgramThePeerRuns) {
    TempDir dir;
    const RequirementRef requirement = clientRequirement();
    ASSERT_TRUE(requirement);
    const std::vector<ProgramCase> cases = {
        {"signed for the client", kGood, false, kStatusSuccess},
        {"unsigned", std::nullopt, false, kStatusUnsigned},
        {"altered after signing", kGood, true, kStatusSignatureFailed},
        {"untrusted chain", Identity{"untrusted-leaf", "untrusted-intermediate", "quillfen"}, false,
         kStatusSignatureFailed},
        {"other team", Identity{"leaf-wrong-team", "intermediate", "quillfen"}, false,
         kStatusRequirementFailed},
        {"intermediate without the marker",
         Identity{"leaf-plain-intermediate", "intermediate-no-marker", "quillfen"}, false,
         kStatusRequirementFailed},
    };
    int index = 0;
    for (const ProgramCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string program =
            installHolder(dir, "holder-" + std::to_string(index++), c.identity);
        ASSERT_FALSE(program.empty());
        // In place, as root: the file keeps its owner, group and set-group-ID bit.
        ASSERT_TRUE(!c.alteredAfterSigning || alterUsageText(program));
        std::optional<Peer> peer = startPeer(dir, program);
        ASSERT_TRUE(peer);
        const int before = quillfen::testing::countOpenDescriptors();
        OSStatus guest = 0;
        EXPECT_EQ(checkToken(peer->token, *requirement, &guest), c.status);
        EXPECT_EQ(guest, kStatusSuccess);
        EXPECT_EQ(quillfen::testing::countOpenDescriptors(), before);
    }
}

TEST(GuestCode, TracedPeerIsRefused) {
    TempDir dir;
    const RequirementRef requirement = clientRequirement();
    std::optional<Peer> peer = startSignedPeer(dir);
    ASSERT_TRUE(requirement && peer);

    ASSERT_EQ(::ptrace(PTRACE_SEIZE, peer->pid, nullptr, nullptr), 0) << std::strerror(errno);
    OSStatus guest = 0;
    EXPECT_EQ(checkToken(peer->token, *requirement, &guest), kStatusGuestInvalid);
    // Detaching needs the tracee stopped.
    ASSERT_EQ(::ptrace(PTRACE_INTERRUPT, peer->pid, nullptr, nullptr), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(peer->pid, &status, 0), peer->pid);
    ASSERT_TRUE(WIFSTOPPED(status));
    ASSERT_EQ(::ptrace(PTRACE_DETACH, peer->pid, nullptr, nullptr), 0) << std::strerror(errno);
    EXPECT_EQ(checkToken(peer->token, *requirement, &guest), kStatusSuccess);
}

TEST(GuestCode, TokenOfAnotherProcessInstanceFindsNoCode) {
    TempDir dir;
    const RequirementRef requirement = clientRequirement();
    std::optional<Peer> peer = startSignedPeer(dir);
    ASSERT_TRUE(requirement && peer);

    AuditToken noPid = peer->token;
    noPid[5] = 0;
    AuditToken hugePid = peer->token;
    hugePid[5] = 0xffffffffu;

    AuditToken gone = peer->token;
    ::kill(peer->pid, SIGKILL);
    ::waitpid(peer->pid, nullptr, 0);
    peer->pid = -1;

    const std::vector<std::pair<const char*, AuditToken>> cases = {
        {"pid 0", noPid},
        {"pid beyond any pid", hugePid},
        {"process that has exited", gone},
    };
    const int before = quillfen::testing::countOpenDescriptors();
    for (const auto& [name, token] : cases) {
        SCOPED_TRACE(name);
        OSStatus guest = 0;
        EXPECT_EQ(checkToken(token, *requirement, &guest), kStatusNoSuchCode);
    }
    EXPECT_EQ(quillfen::testing::countOpenDescriptors(), before);
}

// The token's start time is all that tells the process that connected from another one with
// the same pid: another start time on the live peer, and the peer's pid handed to a new
// process that runs the same signed program.
// With the caches, the lookup takes the directory that the token read the start time
// through, and only for a token of that start time: another one is looked up as without.
TEST(GuestCode, TakesTheTokensDirectoryOnlyForTheInstanceItNamed) {
    TempDir dir;
    const std::string program = signedHolder(dir);
    ASSERT_FALSE(program.empty());
    std::optional<Peer> peer = startPeer(dir, program);
    ASSERT_TRUE(peer);
    const VerificationCachesRef caches = makeVerificationCaches();
    const auto tokenWithCaches = [&] {
        AuditToken token{};
        socklen_t length = sizeof(token);
        EXPECT_EQ(getPeerToken(peer->connection.get(), token.data(), &length, caches.get()), 0);
        EXPECT_TRUE(caches->peer.procDir.valid());
        EXPECT_EQ(caches->peer.pid, peer->pid);
        return token;
    };
    const auto lookUp = [&](const AuditToken& token) {
        CodeRef code;
        const OSStatus status =
            copyGuestWithAttributes(*makeGuestAuditAttributes(token), &code, caches.get());
        // Another start time lets go of what the token held; the token's own keeps it.
        EXPECT_EQ(caches->peer.procDir.valid(), status == kStatusSuccess);
        EXPECT_EQ(code != nullptr, status == kStatusSuccess);
        return status;
    };
    AuditToken otherStart = tokenWithCaches();
    otherStart[7] += 1;
    EXPECT_EQ(lookUp(otherStart), kStatusNoSuchCode);
    EXPECT_EQ(lookUp(tokenWithCaches()), kStatusSuccess);
    EXPECT_EQ(tokenWithCaches(), peer->token);
}

// The soft descriptor limit set for a while so that at most `left` descriptors can be opened
// beyond those open now; restored when the owner goes.
struct DescriptorsLeft {
    rlimit saved{};
    explicit DescriptorsLeft(int left) {
        ::getrlimit(RLIMIT_NOFILE, &saved);
        const int lowestFree = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
        ::close(lowestFree);
        const rlimit starved{static_cast<rlim_t>(lowestFree + left), saved.rlim_max};
        ::setrlimit(RLIMIT_NOFILE, &starved);
    }
    DescriptorsLeft(const DescriptorsLeft&) = delete;
    DescriptorsLeft& operator=(const DescriptorsLeft&) = delete;
    ~DescriptorsLeft() { ::setrlimit(RLIMIT_NOFILE, &saved); }
};

// What one run of the whole check came to: the token query's errno (0 once it succeeded),
// then the lookup's and the validity check's statuses, as far as it got.
struct CheckRun {
    int tokenError = 0;
    std::optional<OSStatus> guest;
    std::optional<OSStatus> validity;
};

CheckRun runWholeCheck(const Peer& peer, const Requirement& requirement,
                       VerificationCaches* caches) {
    CheckRun run;
    AuditToken token{};
    socklen_t length = sizeof(token);
    if (getPeerToken(peer.connection.get(), token.data(), &length, caches) != 0) {
        run.tokenError = errno;
        return run;
    }
    CodeRef code;
    run.guest = copyGuestWithAttributes(*makeGuestAuditAttributes(token), &code, caches);
    if (*run.guest == kStatusSuccess) {
        run.validity = checkValidity(*code, requirement, caches);
    }
    return run;
}

enum class KeptState { fresh, warm };

TEST(GuestCode, ShortageOfDescriptorsAnywhereIsNeverTakenForAVerdictOnThePeer) {
    TempDir dir;
    const RequirementRef requirement = clientRequirement();
    ASSERT_TRUE(requirement);
    std::optional<Peer> peer = startSignedPeer(dir);
    ASSERT_TRUE(peer);
    // Every step of the check, with caches empty and with caches that hold the peer's files
    // from an earlier check: each number of descriptors left makes one of its opens fail,
    // from the token's first to the descriptor scan's last.
    const VerificationCachesRef warm = makeVerificationCaches();
    ASSERT_EQ(runWholeCheck(*peer, *requirement, warm.get()).validity, kStatusSuccess);
    for (const KeptState kept : {KeptState::fresh, KeptState::warm}) {
        for (int left = 0; left <= 40; ++left) {
            SCOPED_TRACE("kept " + std::to_string(static_cast<int>(kept)) + ", descriptors left " +
                         std::to_string(left));
            const VerificationCachesRef fresh = makeVerificationCaches();
            VerificationCaches* caches = kept == KeptState::fresh ? fresh.get() : warm.get();
            CheckRun run;
            {
                const DescriptorsLeft starved(left);
                run = runWholeCheck(*peer, *requirement, caches);
            }
            if (run.tokenError != 0) {
                EXPECT_EQ(run.tokenError, EMFILE);
                continue;
            }
            ASSERT_TRUE(run.guest);
            EXPECT_TRUE(*run.guest == kStatusSuccess || *run.guest == kStatusInternalError)
                << *run.guest;
            if (run.validity) {
                EXPECT_TRUE(*run.validity == kStatusSuccess ||
                            *run.validity == kStatusInternalError)
                    << *run.validity;
            }
            if (left == 40) {
                EXPECT_EQ(run.validity, kStatusSuccess) << "enough for the whole check";
            }
        }
    }
}

TEST(GuestCode, TokenOfAnotherInstanceOfTheLivePidFindsNoCode) {
    if (::getuid() != 0) {
        GTEST_SKIP() << "a pid namespace of its own needs root";
    }
    TempDir dir;
    const RequirementRef requirement = clientRequirement();
    ASSERT_TRUE(requirement);
    const std::string program = signedHolder(dir);
    ASSERT_FALSE(program.empty());

    const auto inNamespace = [&] {
        std::optional<Peer> peer = startPeer(dir, program);
        ASSERT_TRUE(peer);
        const AuditToken token = peer->token;
        for (const std::uint32_t tick : {1u, 0xffffffffu}) {
            SCOPED_TRACE("start time " + std::to_string(static_cast<std::int32_t>(tick)));
            AuditToken otherStart = token;
            otherStart[7] += tick;
            OSStatus guest = 0;
            EXPECT_EQ(checkToken(otherStart, *requirement, &guest), kStatusNoSuchCode);
        }

        const pid_t pid = peer->pid;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        peer->pid = -1;
        // Start times count clock ticks: the successor starts a few ticks later.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::optional<Peer> successor = startPeer(dir, program, pid);
        ASSERT_TRUE(successor);
        ASSERT_EQ(successor->pid, pid);

        OSStatus guest = 0;
        EXPECT_EQ(checkToken(token, *requirement, &guest), kStatusNoSuchCode);
        // The successor's own token passes: the same pid and program, another instance.
        EXPECT_NE(successor->token, token);
        EXPECT_EQ(checkToken(successor->token, *requirement, &guest), kStatusSuccess);
    };
    EXPECT_TRUE(quillfen::testing::runInPidNamespace(inNamespace));
}

}  // namespace
}  // namespace quillfen::platform
