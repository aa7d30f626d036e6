// Who the real daemon serves: one signed or unsigned client per row, and the callers that
// are gone or come from outside by the time their turn comes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "support/client_process.h"
#include "support/daemon_process.h"
#include "support/signed_client.h"
#include "support/test_files.h"

namespace quillfen {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

struct Caller {
    const char* name;
    std::optional<Identity> identity;  // nothing: the client as built, unsigned
    bool modifiedAfterSigning = false;
    bool traced = false;
    std::optional<uid_t> runAs;
    std::string_view refusal;  // empty: accepted
};

const Caller kCallers[] = {
    {"Good", kGoodIdentity, false, false, std::nullopt, ""},
    {"GoodAsOtherUser", kGoodIdentity, false, false, 65534, ""},
    {"Unsigned", std::nullopt, false, false, std::nullopt,
     "signature non conforme, OSStatus -67062"},
    {"WrongTeam", Identity{"leaf-wrong-team", "intermediate", "quillfen"}, false, false,
     std::nullopt, "signature non conforme, OSStatus -67050"},
    {"WrongIdentifier", Identity{"leaf", "intermediate", "quillfen-beta"}, false, false,
     std::nullopt, "signature non conforme, OSStatus -67050"},
    {"LeafWithoutMarker", Identity{"leaf-no-marker", "intermediate", "quillfen"}, false, false,
     std::nullopt, "signature non conforme, OSStatus -67050"},
    {"IntermediateWithoutMarker",
     Identity{"leaf-plain-intermediate", "intermediate-no-marker", "quillfen"}, false, false,
     std::nullopt, "signature non conforme, OSStatus -67050"},
    {"UntrustedRoot", Identity{"untrusted-leaf", "untrusted-intermediate", "quillfen"}, false,
     false, std::nullopt, "signature non conforme, OSStatus -67061"},
    {"ExpiredLeaf", Identity{"leaf-expired", "intermediate", "quillfen"}, false, false,
     std::nullopt, "signature non conforme, OSStatus -67061"},
    {"ServerCertificate", Identity{"leaf-server-eku", "intermediate", "quillfen"}, false, false,
     std::nullopt, "signature non conforme, OSStatus -67061"},
    {"ModifiedAfterSigning", kGoodIdentity, true, false, std::nullopt,
     "signature non conforme, OSStatus -67061"},
    {"Traced", kGoodIdentity, false, true, std::nullopt, "signature non conforme, OSStatus -67063"},
    {"UnsignedAndTraced", std::nullopt, false, true, std::nullopt,
     "signature non conforme, OSStatus -67063"},
};

// Names the row in failure messages instead of dumping its bytes.
void PrintTo(const Caller& caller, std::ostream* out) {
    *out << caller.name;
}

class CallerMatrix : public ::testing::TestWithParam<Caller> {};

TEST_P(CallerMatrix, ServesOnlyTheGenuineClient) {
    const Caller& caller = GetParam();
    if (caller.runAs && ::getuid() != 0) {
        GTEST_SKIP() << "running a client as another user needs root";
    }
    Daemon daemon = startDaemon();
    ASSERT_GT(daemon.pid, 0);
    TempDir dir;
    std::string binary = kUnsignedClient;
    if (caller.identity) {
        const std::optional<std::string> signedClient = signClient(*caller.identity, dir);
        ASSERT_TRUE(signedClient);
        binary = *signedClient;
    }
    if (caller.modifiedAfterSigning) {
        ASSERT_TRUE(modifySignedClient(binary));
    }

    Client client =
        startClient(daemon, binary, {"PING"}, {.traced = caller.traced, .runAs = caller.runAs});
    const pid_t pid = client.pid;
    const ClientResult result = finishClient(client);

    if (caller.refusal.empty()) {
        EXPECT_EQ(result.out, "PONG uid=0\n") << result.err;
        EXPECT_EQ(result.exitStatus, 0);
        EXPECT_EQ(callerCheckLines(currentLog(daemon)), "");
    } else {
        EXPECT_EQ(result.out, "ERROR unauthorized\n") << result.err;
        const std::string line = "QuillfenHelper: appelant refusé (pid " + std::to_string(pid) +
                                 ") : " + std::string(caller.refusal) + "\n";
        EXPECT_TRUE(waitForLog(daemon, line)) << currentLog(daemon);
        EXPECT_EQ(callerCheckLines(currentLog(daemon)), line);
    }
}

INSTANTIATE_TEST_SUITE_P(Callers, CallerMatrix, ::testing::ValuesIn(kCallers),
                         [](const ::testing::TestParamInfo<Caller>& info) {
                             return std::string(info.param.name);
                         });

TEST(CallerCheck, RefusesPeerThatSentPingWithoutReadingIt) {
    Daemon daemon = startDaemon();
    ASSERT_GT(daemon.pid, 0);
    UniqueFd fd = connectRaw(daemon);
    ASSERT_TRUE(fd.valid());
    // Usually sent before the daemon has judged the caller; when the refusal comes first
    // the send fails with EPIPE, and the reply must be there all the same.
    ::send(fd.get(), "PING\n", 5, MSG_NOSIGNAL);
    EXPECT_EQ(readToEof(fd.get(), Seconds(10)), "ERROR unauthorized\n");
    EXPECT_TRUE(waitForLog(daemon, "QuillfenHelper: appelant refusé (pid " +
                                       std::to_string(::getpid()) +
                                       ") : signature non conforme, OSStatus -67062\n"))
        << currentLog(daemon);
}

bool hasSocket(pid_t pid) {
    std::error_code error;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::error_code ignored;
        if (std::filesystem::read_symlink(entry.path(), ignored).string().starts_with("socket:")) {
            return true;
        }
    }
    return false;
}

TEST(CallerCheck, RefusesClientThatExitedBeforeItsTurn) {
    Daemon daemon = startDaemon();
    ASSERT_GT(daemon.pid, 0);
    TempDir dir;
    const std::optional<std::string> binary = signClient(kGoodIdentity, dir);
    ASSERT_TRUE(binary);

    // A verified client that sends nothing holds the daemon until its stdin closes.
    Client holder = startClient(daemon, *binary, {"--relay"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    // Meanwhile the next one connects, sends its line and is gone before its turn.
    Client gone = startClient(daemon, *binary, {"PING"});
    const pid_t gonePid = gone.pid;
    const auto deadline = Clock::now() + Seconds(5);
    while (!hasSocket(gonePid) && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    killClient(gone);

    // Its end of stream releases the daemon, whose next turn is the dead client's.
    const ClientResult held = finishClient(holder);
    EXPECT_EQ(held.out, "ERROR invalid request\n");
    const std::regex refusal(
        "QuillfenHelper: (jeton d'audit indisponible, errno [0-9]+|"
        "appelant refusé \\(pid " +
        std::to_string(gonePid) + "\\) : code introuvable, OSStatus -[0-9]+)\n");
    std::smatch match;
    const auto found = Clock::now() + Seconds(10);
    while (!std::regex_search(currentLog(daemon), match, refusal) && Clock::now() < found) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(std::regex_search(currentLog(daemon), match, refusal)) << currentLog(daemon);

    // And the daemon serves the next caller as usual.
    EXPECT_EQ(runClient(daemon, *binary, {"PING"}).out, "PONG uid=0\n");
}

}  // namespace
}  // namespace quillfen
