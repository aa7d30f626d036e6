// The real daemon under faults of its process: no descriptor left for accept from the start,
// and termination signals followed by a start on the same /run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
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

constexpr std::string_view kAcceptFailure = "QuillfenHelper: accept() a échoué, errno 24\n";

// The start line, then nothing but accept failures.
bool holdsOnlyAcceptFailures(const std::string& log) {
    return log.starts_with(kStartLine) &&
           log.size() ==
               kStartLine.size() + countOccurrences(log, kAcceptFailure) * kAcceptFailure.size();
}

TEST(AcceptFailure, LogsAboutOnceASecondAndServesTheWaitingClientOnceDescriptorsAreFree) {
    // 0 to 2 and the listening socket: accept has no number left to give from the start,
    // unlike a limit lowered later, which a blocked accept has already got past.
    Daemon daemon = startFaultDaemon({.openFileLimit = 4});
    ASSERT_GT(daemon.pid, 0);
    const std::optional<std::string> client = installSignedCopy(daemon, kUnsignedClient);
    ASSERT_TRUE(client);

    ASSERT_TRUE(waitForLog(daemon, kAcceptFailure));
    Client waiting = startClient(daemon, *client, {"PING"});
    ASSERT_TRUE(waitUntilConnected(waiting.pid));

    const std::size_t before = countOccurrences(currentLog(daemon), kAcceptFailure);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const std::size_t during = countOccurrences(currentLog(daemon), kAcceptFailure) - before;
    EXPECT_GE(during, 2u) << "retried about once a second";
    EXPECT_LE(during, 5u) << "retried about once a second";
    EXPECT_TRUE(holdsOnlyAcceptFailures(currentLog(daemon))) << currentLog(daemon);
    std::string early;
    readAvailable(waiting.out.get(), early, Seconds(0));
    EXPECT_EQ(early, "") << "no reply while accept fails";

    rlimit limit{};
    ASSERT_EQ(::prlimit(daemon.pid, RLIMIT_NOFILE, nullptr, &limit), 0);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 1024);
    ASSERT_EQ(::prlimit(daemon.pid, RLIMIT_NOFILE, &limit, nullptr), 0) << std::strerror(errno);

    const ClientResult served = finishClient(waiting);
    EXPECT_EQ(served.out, "PONG uid=0\n");
    EXPECT_EQ(served.exitStatus, 0);
    EXPECT_EQ(runClient(daemon, *client, {"VERSION"}).out, "OK 1\n");
    EXPECT_FALSE(waitForExit(daemon, Seconds(0)));
    EXPECT_TRUE(holdsOnlyAcceptFailures(currentLog(daemon))) << currentLog(daemon);
}

// In the namespace: 0 when a socket file stands at the daemon's path and nobody listens.
int staleSocketFileStands() {
    struct stat status {};
    if (::lstat("/run/quillfen.helper.sock", &status) != 0 || !S_ISSOCK(status.st_mode)) {
        return 1;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "/run/quillfen.helper.sock");
    const bool refused =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 &&
        errno == ECONNREFUSED;
    return refused ? 0 : 2;
}

TEST(TerminationSignal, EndsTheDaemonSilentlyAndTheNextStartReplacesItsSocketFile) {
    for (const int signalNumber : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(::strsignal(signalNumber));
        Daemon daemon = startFaultDaemon({});
        ASSERT_GT(daemon.pid, 0);
        const DaemonNamespace ns = holdNamespace(daemon);
        const std::optional<std::string> client = installSignedCopy(daemon, kUnsignedClient);
        ASSERT_TRUE(client);
        ASSERT_EQ(runClient(daemon, *client, {"PING"}).out, "PONG uid=0\n");

        ASSERT_EQ(::kill(daemon.pid, signalNumber), 0);
        EXPECT_EQ(waitForExit(daemon, Seconds(10)), 128 + signalNumber);
        const std::optional<std::string> rest = readToEof(daemon.log.get(), Seconds(10));
        EXPECT_EQ(daemon.logText + rest.value_or("<log not closed>"), kStartLine);
        EXPECT_EQ(runInNamespace(ns, staleSocketFileStands), 0)
            << "1: no socket file left, 2: something still listens";

        Daemon next = startDaemonIn(ns);
        ASSERT_GT(next.pid, 0);
        EXPECT_EQ(runClient(next, *client, {"PING"}).out, "PONG uid=0\n");
        EXPECT_EQ(currentLog(next), kStartLine);
    }
}

}  // namespace
}  // namespace quillfen
