// A caller that holds a write lease on a file it maps must not hold the daemon for the
// kernel's lease-break time: it is refused at once, and a genuine client connecting
// meanwhile is served.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/client_process.h"
#include "support/daemon_process.h"
#include "support/fault_support.h"
#include "support/signed_client.h"
#include "support/test_files.h"

namespace quillfen {
namespace {

using namespace testing;

constexpr const char* kLeaseTrapClient = QUILLFEN_LEASE_TRAP_CLIENT;
constexpr uid_t kNobody = 65534;
const ClientOptions kAsNobody{.runAs = kNobody};
// Far below the 45 s a lease break waits by default, far above any real check.
constexpr Seconds kPromptly(10);

constexpr std::string_view kInvalidRuntime = "signature non conforme, OSStatus -66993";

// Reads the client's standard output into `out` until it holds `needle` after `from`.
void readUntil(Client& client, std::string& out, std::size_t from, std::string_view needle,
               Seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out.find(needle, from) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline &&
           readAvailable(client.out.get(), out, std::chrono::milliseconds(20))) {
    }
}

struct TrapCase {
    const char* name;
    // Installs the trap program at the path given.
    std::function<std::optional<std::string>(const std::string& path)> install;
    // The refusal of the trap; empty: any refusal of that pid but the exec rule's.
    std::string_view refusal;
};

const TrapCase kTraps[] = {
    // Passes the exec rule: the daemon reaches the mapped file and must not wait on it.
    {"SignedAndProtected",
     [](const std::string& path) { return installProtectedCopy(kLeaseTrapClient, path); }, ""},
    // A user's own unsigned copy: refused by the exec rule before any file of it is opened.
    {"UsersOwnUnsigned",
     [](const std::string& path) -> std::optional<std::string> {
         std::error_code error;
         std::filesystem::copy_file(kLeaseTrapClient, path, error);
         if (error || ::chmod(path.c_str(), 0755) != 0 ||
             ::chown(path.c_str(), kNobody, kNobody) != 0) {
             return "cannot copy " + std::string(kLeaseTrapClient) + " to " + path;
         }
         return std::nullopt;
     },
     kInvalidRuntime},
};

void PrintTo(const TrapCase& c, std::ostream* out) {
    *out << c.name;
}

class LeaseTrap : public ::testing::TestWithParam<TrapCase> {};

TEST_P(LeaseTrap, IsRefusedAtOnceWhileAGenuineClientIsServed) {
    const TrapCase& c = GetParam();
    Daemon daemon = startDaemon();
    ASSERT_GT(daemon.pid, 0);
    TempDir dir;
    // The callers run as nobody.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string client = dir.file("quillfen");
    const std::string trap = dir.file("lease-trap");
    if (const auto failure = installProtectedCopy(kUnsignedClient, client)) {
        FAIL() << *failure;
    }
    if (const auto failure = c.install(trap)) {
        FAIL() << *failure;
    }
    // The trap's own directory, where it makes the file it leases.
    const std::string own = dir.file("user");
    ASSERT_EQ(::mkdir(own.c_str(), 0755), 0);
    ASSERT_EQ(::chown(own.c_str(), kNobody, kNobody), 0);
    const int descriptorsBefore = countDescriptors(daemon.pid);

    Client trapper = startClient(daemon, trap, {own + "/leased"}, kAsNobody);
    const pid_t trapPid = trapper.pid;
    // Its reply may already follow: a refusal can be that quick.
    std::string trapOut;
    readUntil(trapper, trapOut, 0, "trapped\n", Seconds(30));
    ASSERT_TRUE(trapOut.starts_with("trapped\n"))
        << trapOut << finishClient(trapper, Seconds(1)).err;
    const auto start = std::chrono::steady_clock::now();
    Client genuine = startClient(daemon, client, {"PING"}, kAsNobody);
    readUntil(trapper, trapOut, 8, "\n", Seconds(60));
    const Seconds trapAnswered = std::chrono::steady_clock::now() - start;
    const ClientResult served = finishClient(genuine, Seconds(60));
    const Seconds genuineAnswered = std::chrono::steady_clock::now() - start;
    const ClientResult trapResult = finishClient(trapper);

    EXPECT_EQ(trapOut, "trapped\nERROR unauthorized\n") << trapResult.err;
    EXPECT_LT(trapAnswered.count(), kPromptly.count());
    EXPECT_EQ(served.out, "PONG uid=0\n") << served.err;
    EXPECT_LT(genuineAnswered.count(), kPromptly.count());
    const std::string line =
        "QuillfenHelper: appelant refusé (pid " + std::to_string(trapPid) + ") : ";
    EXPECT_TRUE(waitForLog(daemon, line + std::string(c.refusal))) << currentLog(daemon);
    if (c.refusal.empty()) {
        // Refused for the file it leases, not before the daemon reached it.
        EXPECT_EQ(currentLog(daemon).find(line + std::string(kInvalidRuntime)), std::string::npos)
            << currentLog(daemon);
    }
    // The genuine client was not refused.
    EXPECT_EQ(countOccurrences(callerCheckLines(currentLog(daemon)), "appelant refusé"), 1U)
        << currentLog(daemon);
    EXPECT_EQ(settledDescriptors(daemon.pid, descriptorsBefore), descriptorsBefore);
}

INSTANTIATE_TEST_SUITE_P(Callers, LeaseTrap, ::testing::ValuesIn(kTraps),
                         [](const ::testing::TestParamInfo<TrapCase>& info) {
                             return std::string(info.param.name);
                         });

// The trap's refusal above is the lease's: the same caller and mapping without it is served.
TEST(LeaseTrapControl, SameMappingWithoutTheLeaseIsServed) {
    Daemon daemon = startDaemon();
    ASSERT_GT(daemon.pid, 0);
    TempDir dir;
    const std::string trap = dir.file("lease-trap");
    if (const auto failure = installProtectedCopy(kLeaseTrapClient, trap)) {
        FAIL() << *failure;
    }
    const std::string own = dir.file("user");
    ASSERT_EQ(::mkdir(own.c_str(), 0755), 0);
    ASSERT_EQ(::chown(own.c_str(), kNobody, kNobody), 0);
    const ClientResult result =
        runClient(daemon, trap, {own + "/mapped", "--no-lease"}, "", kAsNobody);
    EXPECT_EQ(result.out, "trapped\nPONG uid=0\n") << result.err << currentLog(daemon);
}

}  // namespace
}  // namespace quillfen
