// The real daemon's start line, its stale socket file and its accept loop; the failures
// of start-up are in tests/daemon/startup_failure_test.cpp.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "base/constants.h"
#include "support/client_process.h"
#include "support/daemon_process.h"
#include "support/fault_support.h"
#include "support/signed_client.h"
#include "support/test_files.h"

namespace quillfen {
namespace {

using namespace testing;

TEST(StartUp, AnnouncesItselfOnceAndServes) {
    Daemon daemon = startDaemon();
    ASSERT_GT(daemon.pid, 0);
    TempDir dir;
    const std::optional<std::string> client = installClient(kGoodIdentity, dir);
    ASSERT_TRUE(client);
    EXPECT_EQ(runClient(daemon, *client, {"PING"}).out, "PONG uid=0\n");
    EXPECT_EQ(currentLog(daemon), kStartLine);
}

TEST(StartUp, ReplacesStaleSocketFileOfAnEarlierRun) {
    Daemon daemon = startDaemon({.staleSocketFile = true});
    ASSERT_GT(daemon.pid, 0);
    TempDir dir;
    const std::optional<std::string> client = installClient(kGoodIdentity, dir);
    ASSERT_TRUE(client);
    EXPECT_EQ(runClient(daemon, *client, {"VERSION"}).out, "OK 1\n");
}

int highestDescriptor(pid_t pid) {
    int highest = -1;
    DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir == nullptr) {
        return -1;
    }
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') {
            highest = std::max(highest, std::atoi(entry->d_name));
        }
    }
    ::closedir(dir);
    return highest;
}

TEST(AcceptLoop, KeepsRetryingWhileAcceptFailsAndServesAgainAfterwards) {
    Daemon daemon = startDaemon();
    ASSERT_GT(daemon.pid, 0);
    // The daemon waits for a connection in poll, beside its SIGCHLD signalfd; it asks for a
    // descriptor only once one is there to accept.
    ASSERT_TRUE(waitUntilBlockedIn(daemon.pid, SYS_poll));
    // No number below the limit but 0 to 2: its accept fails with EMFILE, and keeps failing
    // even once the daemon has let go of what its caches kept.
    ASSERT_GE(highestDescriptor(daemon.pid), 3);
    rlimit original{};
    ASSERT_EQ(::prlimit(daemon.pid, RLIMIT_NOFILE, nullptr, &original), 0);
    const rlimit starved{3, original.rlim_max};
    ASSERT_EQ(::prlimit(daemon.pid, RLIMIT_NOFILE, &starved, nullptr), 0);

    UniqueFd waiting = connectRaw(daemon);
    const std::string failure = "QuillfenHelper: accept() a échoué, errno 24\n";
    EXPECT_TRUE(waitForLog(daemon, failure + failure, Seconds(10)))
        << "one failure, then another about a second later";

    ASSERT_EQ(::prlimit(daemon.pid, RLIMIT_NOFILE, &original, nullptr), 0) << std::strerror(errno);
    EXPECT_EQ(readToEof(waiting.get(), Seconds(10)), "ERROR unauthorized\n");
    EXPECT_GE(countOccurrences(currentLog(daemon), failure), 2u);
    // This test's own process is the caller: no installed client, refused at the first step.
    EXPECT_TRUE(waitForLog(daemon, "QuillfenHelper: appelant refusé (pid " +
                                       std::to_string(::getpid()) +
                                       ") : signature non conforme, OSStatus -66993\n"));
}

}  // namespace
}  // namespace quillfen
