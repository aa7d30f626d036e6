// Who the real daemon serves: one signed or unsigned client per row, the callers that are gone
// or come from outside by the time their turn comes, and those traced or held up mid-check.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <thread>

#include "base/constants.h"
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

// A client started while a permission event holds the daemon in its first open of the client's
// file for reading, which it makes only once every check before hashing has passed (its earlier
// looks go through O_PATH, which reports no event). `whileHeld` runs while the daemon is held
// there; every other open of the file, the client's exec among them, goes through at once.
// `held` is false, with a failure added, when the daemon never got there. Permission events
// need a kernel built with CONFIG_FANOTIFY_ACCESS_PERMISSIONS, as distributions build theirs.
struct HeldCheck {
    Client client;
    bool held = false;
};

HeldCheck startClientHeldAtFirstRead(const Daemon& daemon, const std::string& binary,
                                     const std::function<void(pid_t client)>& whileHeld) {
    // Closing the group lets through whatever it still holds, whichever way this returns.
    const UniqueFd group(::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC));
    if (!group.valid() ||
        ::fanotify_mark(group.get(), FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, binary.c_str()) != 0) {
        ADD_FAILURE() << "fanotify: " << std::strerror(errno);
        return HeldCheck{};
    }
    HeldCheck check{startClient(daemon, binary, {"PING"})};
    const auto deadline = Clock::now() + Seconds(20);
    while (!check.held && check.client.pid > 0 && Clock::now() < deadline) {
        pollfd ready{group.get(), POLLIN, 0};
        if (::poll(&ready, 1, 100) != 1) {
            continue;
        }
        alignas(fanotify_event_metadata) char buffer[4096];
        ssize_t length = ::read(group.get(), buffer, sizeof(buffer));
        auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
        for (; FAN_EVENT_OK(event, length); event = FAN_EVENT_NEXT(event, length)) {
            if (event->fd < 0) {
                continue;
            }
            if (event->pid == daemon.pid && !check.held) {
                check.held = true;
                whileHeld(check.client.pid);
            }
            const fanotify_response allow{event->fd, FAN_ALLOW};
            EXPECT_EQ(::write(group.get(), &allow, sizeof(allow)),
                      static_cast<ssize_t>(sizeof(allow)));
            ::close(event->fd);
        }
    }
    EXPECT_TRUE(check.held) << "the daemon never opened " << binary << " for reading";
    return check;
}

void expectRefusal(Daemon& daemon, pid_t pid, const ClientResult& result, std::string_view status) {
    EXPECT_EQ(result.out, "ERROR unauthorized\n") << result.err;
    const std::string line = "QuillfenHelper: appelant refusé (pid " + std::to_string(pid) +
                             ") : signature non conforme, OSStatus " + std::string(status) + "\n";
    EXPECT_TRUE(waitForLog(daemon, line)) << currentLog(daemon);
    EXPECT_EQ(callerCheckLines(currentLog(daemon)), line);
}

TEST(CallerCheck, RefusesClientTracedWhileItsSignatureIsHashed) {
    Daemon daemon = startDaemon();
    ASSERT_GT(daemon.pid, 0);
    TempDir dir;
    const std::optional<std::string> binary = installClient(kGoodIdentity, dir);
    ASSERT_TRUE(binary);

    // The tracer attaches once the check made before hashing has passed: only the one after
    // can see it. The daemon is held no longer than that takes, well within its budget.
    bool seized = false;
    HeldCheck check = startClientHeldAtFirstRead(daemon, *binary, [&seized](pid_t client) {
        seized = ::ptrace(PTRACE_SEIZE, client, nullptr, nullptr) == 0;
        EXPECT_TRUE(seized) << std::strerror(errno);
    });
    ASSERT_TRUE(check.held && seized);

    const pid_t pid = check.client.pid;
    const ClientResult result = finishClient(check.client);
    expectRefusal(daemon, pid, result, "-67063");
}

// A check that takes longer than its budget is refused, however far it got, and the daemon
// goes on serving.
TEST(CallerCheck, RefusesClientWhoseCheckOutlastsItsBudget) {
    Daemon daemon = startDaemon();
    ASSERT_GT(daemon.pid, 0);
    TempDir dir;
    const std::optional<std::string> binary = installClient(kGoodIdentity, dir);
    ASSERT_TRUE(binary);

    HeldCheck check = startClientHeldAtFirstRead(daemon, *binary, [](pid_t) {
        std::this_thread::sleep_for(2 * std::chrono::milliseconds(kMaxCallerCheckMilliseconds));
    });
    ASSERT_TRUE(check.held);

    const pid_t pid = check.client.pid;
    const ClientResult result = finishClient(check.client);
    expectRefusal(daemon, pid, result, "-67004");
    EXPECT_EQ(runClient(daemon, *binary, {"PING"}).out, "PONG uid=0\n");
}

}  // namespace
}  // namespace quillfen
