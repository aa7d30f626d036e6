// Exec requests through the real daemon when /tmp fails it (read-only, full) and when the
// tool leaves a child running: each gets its answer, and the daemon serves on.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "support/client_process.h"
#include "support/daemon_process.h"
#include "support/fault_support.h"
#include "support/signed_client.h"
#include "support/test_files.h"

namespace quillfen {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

struct Reply {
    int status = -2;
    std::string stdout;
    std::string stderr;
};

// Sends the exec request as a raw line and reads the response object.
std::optional<Reply> askExec(const Daemon& daemon, const std::string& client,
                             const nlohmann::json& request) {
    const ClientResult result = runClient(daemon, client, {request.dump()});
    const nlohmann::json response = nlohmann::json::parse(result.out, nullptr, false);
    if (!response.is_object() || response.size() != 3 || !response["status"].is_number_integer() ||
        !response["stdout"].is_string() || !response["stderr"].is_string()) {
        ADD_FAILURE() << "not an exec response: " << result.out.substr(0, 300) << result.err;
        return std::nullopt;
    }
    return Reply{response["status"].get<int>(), response["stdout"].get<std::string>(),
                 response["stderr"].get<std::string>()};
}

class ExecFaults : public ::testing::Test {
  protected:
    void start(const FaultOptions& options) {
        daemon_.emplace(startFaultDaemon(options));
        ASSERT_GT(daemon_->pid, 0);
        // In the daemon's /run: the test's /tmp is not the daemon's.
        client_ = installSignedCopy(*daemon_, kUnsignedClient);
        ASSERT_TRUE(client_);
        idleDescriptors_ = countDescriptors(daemon_->pid);
    }

    void expectServingAsBefore() {
        EXPECT_EQ(runClient(*daemon_, *client_, {"PING"}).out, "PONG uid=0\n");
        EXPECT_EQ(settledDescriptors(daemon_->pid, idleDescriptors_), idleDescriptors_);
    }

    std::optional<Daemon> daemon_;
    std::optional<std::string> client_;
    int idleDescriptors_ = -1;
};

TEST_F(ExecFaults, ReadOnlyTmpAnswersThatCaptureFilesCannotBeMade) {
    start({.readOnlyTmp = true});
    const std::optional<Reply> reply =
        askExec(*daemon_, *client_, {{"path", "/bin/echo"}, {"args", {"x"}}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, -1);
    EXPECT_EQ(reply->stdout, "");
    EXPECT_EQ(reply->stderr, "fichiers temporaires impossibles à créer");
    EXPECT_TRUE(waitForLog(*daemon_, "QuillfenHelper: exec /bin/echo x → -1\n"))
        << currentLog(*daemon_);
    expectServingAsBefore();
}

TEST_F(ExecFaults, FullTmpAnswersWithWhatTheToolManagedToWrite) {
    constexpr std::size_t kTmpBytes = 64 * 1024;
    start({.tmpOptions = "size=64k,mode=1777"});
    // 16-byte lines, so any prefix of the stream is easy to recognise.
    const std::string line = "0123456789abcde\n";
    const std::optional<Reply> reply =
        askExec(*daemon_, *client_,
                {{"path", "/bin/sh"}, {"args", {"-c", "yes 0123456789abcde | head -c 1048576"}}});
    ASSERT_TRUE(reply);
    EXPECT_GE(reply->status, 0) << "the tool ends on its own: " << reply->stderr;
    EXPECT_GT(reply->stdout.size(), 0u);
    EXPECT_LE(reply->stdout.size(), kTmpBytes);
    std::string expected;
    while (expected.size() < reply->stdout.size()) {
        expected += line;
    }
    EXPECT_EQ(reply->stdout, expected.substr(0, reply->stdout.size()));
    expectServingAsBefore();

    // Both capture files are gone with their storage: nothing of the run stays in /tmp.
    EXPECT_EQ(leftoverCaptureFiles(*daemon_), std::vector<std::string>{});
    struct statvfs tmp {};
    ASSERT_EQ(::statvfs(("/proc/" + std::to_string(daemon_->pid) + "/root/tmp").c_str(), &tmp), 0);
    EXPECT_EQ(tmp.f_bfree, tmp.f_blocks);
}

// Kills a stray process left by a tool, once it is sure the pid is still that process.
struct StrayProcess {
    pid_t pid = -1;
    ~StrayProcess() {
        if (pid <= 0) {
            return;
        }
        std::string command;
        std::ifstream("/proc/" + std::to_string(pid) + "/comm") >> command;
        if (command == "sleep") {
            ::kill(pid, SIGKILL);
        }
    }
};

TEST_F(ExecFaults, ToolWhoseChildOutlivesItIsAnsweredWhenTheToolEnds) {
    start({.tmpOptions = "mode=1777"});
    const auto asked = Clock::now();
    // The child keeps the capture files open; the daemon waits for the tool alone.
    const std::optional<Reply> reply =
        askExec(*daemon_, *client_, {{"path", "/bin/sh"}, {"args", {"-c", "sleep 30 & echo $!"}}});
    const auto waited = Clock::now() - asked;
    ASSERT_TRUE(reply);
    StrayProcess stray{std::atoi(reply->stdout.c_str())};
    EXPECT_GT(stray.pid, 0) << reply->stdout;
    EXPECT_EQ(reply->status, 0);
    EXPECT_EQ(reply->stdout, std::to_string(stray.pid) + "\n");
    EXPECT_LT(waited, Seconds(15));
    // The child is re-parented to the daemon, which reaps it once it ends.
    EXPECT_EQ(childrenOf(daemon_->pid), std::vector<pid_t>{stray.pid}) << "the tool is reaped";
    expectServingAsBefore();
}

}  // namespace
}  // namespace quillfen
