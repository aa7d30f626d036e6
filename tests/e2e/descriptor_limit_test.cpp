// The real daemon under a low descriptor limit, set at its start or lowered while it runs:
// what it keeps between connections never costs it a caller, however many distinct clients
// come, and a shortage is never reported as a caller whose code cannot be found.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/client_process.h"
#include "support/daemon_process.h"
#include "support/fault_support.h"
#include "support/signed_client.h"

namespace quillfen {
namespace {

using namespace testing;

constexpr int kDistinctClients = 40;
// Those served again at the end: the first ones, long evicted from any cache, and the last.
constexpr int kServedAgain[] = {0, 1, kDistinctClients - 1};

struct LimitCase {
    const char* name;
    rlim_t limit;
    // Lowered with prlimit once half the clients have been served under the usual limit,
    // while the caches hold what those left; otherwise the daemon starts with it.
    bool loweredWhileRunning;
};

const LimitCase kLimitCases[] = {
    {"StartedAt16", 16, false}, {"StartedAt32", 32, false}, {"StartedAt64", 64, false},
    {"LoweredTo16", 16, true},  {"LoweredTo32", 32, true},  {"LoweredTo64", 64, true},
};

// Each one a protected install of its own, a new inode: a digest of its own to keep. Fewer
// than kDistinctClients after a test failure.
std::vector<std::string> installDistinctClients(const Daemon& daemon) {
    std::vector<std::string> clients;
    for (int i = 0; i < kDistinctClients; ++i) {
        const std::optional<std::string> client =
            installSignedCopy(daemon, kUnsignedClient, "client-" + std::to_string(i));
        if (!client) {
            break;
        }
        clients.push_back(*client);
    }
    return clients;
}

class DescriptorLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(DescriptorLimit, EveryDistinctClientIsServedAndAgainLater) {
    const LimitCase& c = GetParam();
    Daemon daemon =
        c.loweredWhileRunning ? startFaultDaemon({}) : startFaultDaemon({.openFileLimit = c.limit});
    ASSERT_GT(daemon.pid, 0);
    const std::vector<std::string> clients = installDistinctClients(daemon);
    ASSERT_EQ(clients.size(), static_cast<std::size_t>(kDistinctClients));

    for (int i = 0; i < kDistinctClients; ++i) {
        if (c.loweredWhileRunning && i == kDistinctClients / 2) {
            rlimit limit{};
            ASSERT_EQ(::prlimit(daemon.pid, RLIMIT_NOFILE, nullptr, &limit), 0);
            limit.rlim_cur = c.limit;
            ASSERT_EQ(::prlimit(daemon.pid, RLIMIT_NOFILE, &limit, nullptr), 0)
                << std::strerror(errno);
        }
        EXPECT_EQ(runClient(daemon, clients[i], {"PING"}).out, "PONG uid=0\n") << "client " << i;
    }
    // Served again, with an exec, which needs descriptors of its own beside the connection.
    for (const int i : kServedAgain) {
        EXPECT_EQ(runClient(daemon, clients[i], {"PING"}).out, "PONG uid=0\n") << "client " << i;
        const ClientResult run = runClient(daemon, clients[i], {"exec", "--", "/bin/echo", "ok"});
        EXPECT_EQ(run.out, "ok\n") << "client " << i << ": " << run.err;
        EXPECT_EQ(run.exitStatus, 0) << "client " << i;
    }

    EXPECT_EQ(callerCheckLines(currentLog(daemon)), "") << "every caller was genuine";
    EXPECT_EQ(countOccurrences(currentLog(daemon), "code introuvable"), 0u);
    EXPECT_FALSE(waitForExit(daemon, Seconds(0)));
}

// Descriptors the daemon inherits are not its own five: with enough of them, a check finds
// none free once the caches hold their share, and succeeds only when run again with nothing
// kept. Started through a shell that leaves them open.
TEST(DescriptorLimitRetry, ACheckThatRunsOutIsRunAgainWithNothingKept) {
    constexpr int kInherited = 40;
    const std::string openThem = "for fd in $(seq 3 " + std::to_string(2 + kInherited) +
                                 "); do eval \"exec $fd</dev/null\"; done; exec \"$0\"";
    Daemon daemon =
        startDaemonWith({.wrapper = {"/bin/bash", "-c", openThem}, .openFileLimit = 64});
    ASSERT_GT(daemon.pid, 0);
    ASSERT_GE(countDescriptors(daemon.pid), kInherited);
    const std::vector<std::string> clients = installDistinctClients(daemon);
    ASSERT_EQ(clients.size(), static_cast<std::size_t>(kDistinctClients));
    for (int i = 0; i < kDistinctClients; ++i) {
        EXPECT_EQ(runClient(daemon, clients[i], {"PING"}).out, "PONG uid=0\n") << "client " << i;
    }
    for (const int i : kServedAgain) {
        EXPECT_EQ(runClient(daemon, clients[i], {"PING"}).out, "PONG uid=0\n") << "client " << i;
    }
    EXPECT_EQ(callerCheckLines(currentLog(daemon)), "") << "every caller was genuine";
}

// The lowest descriptor number the process leaves free.
int lowestFreeDescriptor(pid_t pid) {
    std::set<int> used;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        used.insert(std::stoi(entry.path().filename().string()));
    }
    int lowest = 0;
    while (used.contains(lowest)) {
        ++lowest;
    }
    return lowest;
}

TEST(DescriptorLimitAccept, AcceptThatFindsNoNumberDropsWhatIsKeptInsteadOfFailingOnEveryTry) {
    Daemon daemon = startFaultDaemon({});
    ASSERT_GT(daemon.pid, 0);
    const std::optional<std::string> client = installSignedCopy(daemon, kUnsignedClient);
    ASSERT_TRUE(client);
    ASSERT_EQ(runClient(daemon, *client, {"PING"}).out, "PONG uid=0\n");
    ASSERT_TRUE(waitUntilBlockedIn(daemon.pid, SYS_poll));
    // Every number below the limit taken, partly by what the caches keep: accept4 fails until
    // they are dropped, and then the daemon answers, though with too few descriptors to check.
    rlimit original{};
    ASSERT_EQ(::prlimit(daemon.pid, RLIMIT_NOFILE, nullptr, &original), 0);
    const rlimit starved{static_cast<rlim_t>(lowestFreeDescriptor(daemon.pid)), original.rlim_max};
    ASSERT_EQ(::prlimit(daemon.pid, RLIMIT_NOFILE, &starved, nullptr), 0);

    const UniqueFd connection = connectRaw(daemon);
    EXPECT_EQ(readToEof(connection.get(), Seconds(10)), "ERROR unauthorized\n");
    const std::string failure = "QuillfenHelper: accept() a échoué, errno 24\n";
    EXPECT_EQ(countOccurrences(currentLog(daemon), failure), 1u) << currentLog(daemon);
    EXPECT_EQ(callerCheckLines(currentLog(daemon)),
              "QuillfenHelper: jeton d'audit indisponible, errno 24\n");

    ASSERT_EQ(::prlimit(daemon.pid, RLIMIT_NOFILE, &original, nullptr), 0);
    EXPECT_EQ(runClient(daemon, *client, {"PING"}).out, "PONG uid=0\n");
    EXPECT_EQ(countOccurrences(currentLog(daemon), failure), 1u);
}

// Names the row in failure messages instead of dumping its bytes.
void PrintTo(const LimitCase& limit, std::ostream* out) {
    *out << limit.name;
}

INSTANTIATE_TEST_SUITE_P(Limits, DescriptorLimit, ::testing::ValuesIn(kLimitCases),
                         [](const ::testing::TestParamInfo<LimitCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace quillfen
