// Who the real daemon serves: one signed or unsigned client per row, and the callers that
// are gone or come from outside by the time their turn comes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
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
    std::optional<Identity> identity;  // nothing: unsigned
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
    // Unsigned clients too are installed as the client is, so that each row is refused for
    // its signature and not for how it was installed.
    const std::optional<std::string> installed = installClient(caller.identity, dir);
    ASSERT_TRUE(installed);
    const std::string& binary = *installed;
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
    // The peer is this test's process, no installed client: refused at the first step.
    EXPECT_TRUE(waitForLog(daemon, "QuillfenHelper: appelant refusé (pid " +
                                       std::to_string(::getpid()) +
                                       ") : signature non conforme, OSStatus -66993\n"))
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
    const std::optional<std::string> binary = installClient(kGoodIdentity, dir);
    ASSERT_TRUE(binary);

    // A verified client that sends nothing holds the daemon until its stdin closes.
    Client holder = startClient(daemon, *binary, {"--relay"});
    std::jthread holding = keepHolding(holder);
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
    holding = {};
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

// What the process has read so far, in bytes (rchar of /proc/<pid>/io).
std::optional<std::uint64_t> bytesRead(pid_t pid) {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string name;
    std::uint64_t value = 0;
    while (io >> name >> value) {
        if (name == "rchar:") {
            return value;
        }
    }
    return std::nullopt;
}

// Sends SIGSTOP and waits until the (single-threaded) process is stopped.
bool stopProcess(pid_t pid) {
    if (::kill(pid, SIGSTOP) != 0) {
        return false;
    }
    const auto deadline = Clock::now() + Seconds(10);
    while (Clock::now() < deadline) {
        const std::optional<std::string> stat = readFile("/proc/" + std::to_string(pid) + "/stat");
        const std::size_t close = stat ? stat->rfind(')') : std::string::npos;
        if (close != std::string::npos && stat->size() > close + 2 && (*stat)[close + 2] == 'T') {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
}

TEST(CallerCheck, RefusesClientTracedWhileItsSignatureIsHashed) {
    // Enough signed bytes that hashing them takes a good fraction of a second.
    constexpr std::uint64_t kPadding = 256u << 20;
    // Far more than the daemon reads before it hashes (the peer's /proc files, the trailer
    // and the signature block), far less than the signed bytes.
    constexpr std::uint64_t kHashing = 8u << 20;
    Daemon daemon = startDaemon();
    ASSERT_GT(daemon.pid, 0);
    TempDir dir;
    const std::optional<std::string> binary = installPaddedClient(kGoodIdentity, dir, kPadding);
    ASSERT_TRUE(binary);

    const std::optional<std::uint64_t> before = bytesRead(daemon.pid);
    ASSERT_TRUE(before);
    Client client = startClient(daemon, *binary, {"PING"});
    ASSERT_GT(client.pid, 0);
    // The daemon is stopped in the middle of hashing, the tracer attaches, and the daemon
    // goes on: the check made before hashing has passed, only the one after can see it.
    const auto deadline = Clock::now() + Seconds(20);
    while (bytesRead(daemon.pid).value_or(0) - *before < kHashing && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    ASSERT_TRUE(stopProcess(daemon.pid));
    const std::uint64_t read = bytesRead(daemon.pid).value_or(0) - *before;
    EXPECT_GE(read, kHashing);
    EXPECT_LT(read, kPadding) << "the daemon had hashed the whole client when it stopped";
    const bool seized = ::ptrace(PTRACE_SEIZE, client.pid, nullptr, nullptr) == 0;
    EXPECT_TRUE(seized) << std::strerror(errno);
    ASSERT_EQ(::kill(daemon.pid, SIGCONT), 0);
    ASSERT_TRUE(seized);

    const pid_t pid = client.pid;
    const ClientResult result = finishClient(client);
    EXPECT_EQ(result.out, "ERROR unauthorized\n") << result.err;
    const std::string line = "QuillfenHelper: appelant refusé (pid " + std::to_string(pid) +
                             ") : signature non conforme, OSStatus -67063\n";
    EXPECT_TRUE(waitForLog(daemon, line)) << currentLog(daemon);
    EXPECT_EQ(callerCheckLines(currentLog(daemon)), line);
}

}  // namespace
}  // namespace quillfen
