// A request is served only for the process, and the code, that sent it: programs that
// connect and then let the signed client stand in for them, on the real daemon.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <thread>

#include "support/client_process.h"
#include "support/daemon_process.h"
#include "support/fault_support.h"
#include "support/signed_client.h"
#include "support/test_files.h"

namespace quillfen {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

constexpr const char* kPeerSwapClient = QUILLFEN_PEER_SWAP_CLIENT;
const std::string kSocket = "/var/run/quillfen.helper.sock";
// Runs only if a check lets it through; every run is logged with its command line.
const std::string kRequest = R"({"path":"/bin/echo","args":["requête-volée"]})";
constexpr std::string_view kMarker = "requête-volée";

// A signed copy of the stand-in, installed as the client is, for the genuine callers that
// fork or hold many descriptors.
std::optional<std::string> signedPeerSwapClient(const TempDir& dir) {
    const std::string path = dir.file("peer-swap-client");
    if (const std::optional<std::string> failure = installProtectedCopy(kPeerSwapClient, path)) {
        ADD_FAILURE() << *failure;
        return std::nullopt;
    }
    return path;
}

std::string exeOf(pid_t pid) {
    std::error_code error;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string();
}

bool isGone(pid_t pid) {
    const std::optional<std::string> stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat ? stat->rfind(')') : std::string::npos;
    return close == std::string::npos || stat->compare(close, 3, ") Z") == 0;
}

int countSockets(pid_t pid) {
    int sockets = 0;
    std::error_code error;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::error_code ignored;
        sockets +=
            std::filesystem::read_symlink(entry.path(), ignored).string().starts_with("socket:");
    }
    return sockets;
}

void waitForSockets(pid_t pid, int count) {
    const auto deadline = Clock::now() + Seconds(10);
    while (countSockets(pid) < count && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Waits until the log holds `count` caller-check lines; they come after the last reply.
std::string waitForCallerLines(Daemon& daemon, std::size_t count) {
    const auto deadline = Clock::now() + Seconds(10);
    std::string lines;
    while (Clock::now() < deadline) {
        lines = callerCheckLines(currentLog(daemon));
        if (static_cast<std::size_t>(std::count(lines.begin(), lines.end(), '\n')) >= count) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return lines;
}

struct SwapCase {
    const char* name;
    std::vector<std::string> mode;  // the stand-in's mode and its switches
    std::string refusal;            // a regex for the one refusal line
};

class PeerPin : public ::testing::Test {
  protected:
    void SetUp() override {
        client_ = installClient(kGoodIdentity, dir_);
        ASSERT_TRUE(client_);
    }
    TempDir dir_;
    std::optional<std::string> client_;
};

TEST_F(PeerPin, RefusesTheRequestOfWhoeverConnectedBeforeTheClient) {
    const std::vector<SwapCase> cases = {
        {"exec after connect, socket close-on-exec",
         {"exec-after", kSocket, kRequest, "cloexec"},
         "code introuvable, OSStatus -67065"},
        {"exec after connect, socket kept across the exec",
         {"exec-after", kSocket, kRequest, "inherit"},
         "signature non conforme, OSStatus -67063"},
        {"a forked child keeps the socket, the parent execs",
         {"fork-exec", kSocket, kRequest},
         "signature non conforme, OSStatus -67065"},
        {"socket passed by SCM_RIGHTS to a process that execs",
         {"pass", kSocket, kRequest},
         "(signature non conforme, OSStatus -67062|code introuvable, OSStatus -67065)"},
    };
    for (const SwapCase& c : cases) {
        SCOPED_TRACE(c.name);
        Daemon daemon = startDaemon();
        ASSERT_GT(daemon.pid, 0);
        // A verified caller that sends nothing holds the daemon while the swap is made, so
        // that the connection is judged only once the client runs in place of its sender.
        const int idleSockets = countSockets(daemon.pid);
        Client holder = startClient(daemon, *client_, {"--relay"});
        waitForSockets(daemon.pid, idleSockets + 1);  // the holder's connection
        std::jthread holding = keepHolding(holder);

        std::vector<std::string> args = c.mode;
        args.insert(args.end(), {*client_, "--socket", kSocket, "PING"});
        Client swap = startClient(daemon, kPeerSwapClient, args);
        const pid_t sender = swap.pid;
        // Executed the client, or (passing the socket on) gone.
        const auto deadline = Clock::now() + Seconds(5);
        while (exeOf(sender) != *client_ && !isGone(sender) && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // The exec has replaced the program before the loader has mapped the client's
        // libraries: judged in between, the sender would be refused for that half-loaded
        // code instead. Once the client waits for its reply, it is all there.
        if (!isGone(sender)) {
            EXPECT_TRUE(waitUntilBlockedIn(sender, SYS_poll));
        }
        holding = {};
        EXPECT_EQ(finishClient(holder).out, "ERROR invalid request\n");

        // The client itself is served on its own connection; the sender's request is not.
        const ClientResult result = finishClient(swap);
        EXPECT_EQ(result.out, "PONG uid=0\n") << result.err;
        const std::string lines = waitForCallerLines(daemon, 1);
        EXPECT_TRUE(std::regex_match(
            lines, std::regex("QuillfenHelper: appelant refusé \\(pid " + std::to_string(sender) +
                              "\\) : " + c.refusal + "\n")))
            << lines;
        EXPECT_EQ(currentLog(daemon).find(kMarker), std::string::npos) << currentLog(daemon);
    }
}

TEST_F(PeerPin, RefusesTheRequestOfAProcessWhosePidTheClientGot) {
    struct ReuseCase {
        const char* name;
        DaemonOptions options;
        std::string refusal;
    };
    const std::vector<ReuseCase> cases = {
        {"with the kernel's pidfd of the peer",
         {.privatePidNamespace = true},
         "code introuvable, OSStatus -67065"},
        {"without it, as before Linux 6.5",
         {.privatePidNamespace = true, .withoutPeerPidfd = true},
         "signature non conforme, OSStatus -67065"},
    };
    for (const ReuseCase& c : cases) {
        SCOPED_TRACE(c.name);
        Daemon daemon = startDaemon(c.options);
        ASSERT_GT(daemon.pid, 0);
        const ClientResult result =
            runClient(daemon, kPeerSwapClient, {"reuse", kSocket, kRequest, *client_});
        EXPECT_EQ(result.exitStatus, 0) << result.err;
        std::smatch match;
        ASSERT_TRUE(std::regex_match(result.out, match, std::regex("pid ([0-9]+)\nPONG uid=0\n")))
            << result.out << result.err;
        const std::string lines = waitForCallerLines(daemon, 1);
        EXPECT_EQ(lines, "QuillfenHelper: appelant refusé (pid " + match[1].str() +
                             ") : " + c.refusal + "\n");
        EXPECT_EQ(currentLog(daemon).find(kMarker), std::string::npos) << currentLog(daemon);
    }
}

TEST_F(PeerPin, ServesTheGenuineClientThatForksOrHoldsManyDescriptors) {
    const std::optional<std::string> genuine = signedPeerSwapClient(dir_);
    ASSERT_TRUE(genuine);
    Daemon daemon = startDaemon();
    ASSERT_GT(daemon.pid, 0);
    struct Case {
        const char* name;
        const char* descriptors;
        const char* fork;
        std::string reply;
    };
    const std::vector<Case> cases = {
        {"plain", "0", "nofork", "PONG uid=0\n"},
        {"forked after connecting, the child holding the socket too", "0", "fork", "PONG uid=0\n"},
        {"a thousand more descriptors", "1000", "nofork", "PONG uid=0\n"},
        {"a thousand more descriptors, forked", "1000", "fork", "PONG uid=0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ClientResult result =
            runClient(daemon, *genuine, {"ask", kSocket, "PING", c.descriptors, c.fork});
        EXPECT_EQ(result.out, c.reply) << result.err;
    }
    EXPECT_EQ(callerCheckLines(currentLog(daemon)), "");

    // Past the scan's bound the caller is refused, at a bounded cost, with its own status.
    Client crowded = startClient(daemon, *genuine, {"ask", kSocket, "PING", "5000", "nofork"});
    const pid_t crowdedPid = crowded.pid;
    const ClientResult tooMany = finishClient(crowded);
    EXPECT_EQ(tooMany.out, "ERROR unauthorized\n") << tooMany.err;
    EXPECT_EQ(waitForCallerLines(daemon, 1), "QuillfenHelper: appelant refusé (pid " +
                                                 std::to_string(crowdedPid) +
                                                 ") : signature non conforme, OSStatus -67004\n");
}

}  // namespace
}  // namespace quillfen
