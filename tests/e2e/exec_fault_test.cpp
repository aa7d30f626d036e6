// Exec requests through the real daemon when /tmp fails it (read-only, full) and when the
// tool leaves a child running: each gets its answer, and the daemon serves on.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/constants.h"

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
        // Counted before any caller: what the caches come to hold is not counted (it comes
        // and goes with what the daemon remembers), and a served caller's connection may
        // still be open for a moment after its reply.
        idleDescriptors_ = countDescriptors(daemon_->pid);
        ASSERT_EQ(runClient(*daemon_, *client_, {"PING"}).out, "PONG uid=0\n");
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

TEST_F(ExecFaults, LeftoverIsReapedAsItEndsWithNoFurtherConnection) {
    start({.tmpOptions = "mode=1777"});
    const std::optional<Reply> reply =
        askExec(*daemon_, *client_, {{"path", "/bin/sh"}, {"args", {"-c", "sleep 1 & echo $!"}}});
    ASSERT_TRUE(reply);
    const pid_t leftover = std::atoi(reply->stdout.c_str());
    ASSERT_GT(leftover, 0) << reply->stdout;
    // Nothing connects meanwhile: the daemon waits for a connection, and must reap it then.
    const auto deadline = Clock::now() + Seconds(10);
    while (!childrenOf(daemon_->pid).empty() && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(childrenOf(daemon_->pid).empty()) << "still a child (a zombie once it ended)";
    expectServingAsBefore();
}

const std::string kTimeoutNote = "\n[QuillfenHelper] délai de 1 s dépassé : commande arrêtée";

// Living processes in the daemon's mount namespace other than the daemon: what its tools
// started (clients join it too, but they have ended once their reply is in). A zombie has
// no namespace left to show, so it does not count.
std::vector<pid_t> livingProcessesBeside(pid_t daemon) {
    struct stat ours {};
    std::vector<pid_t> found;
    if (::stat(("/proc/" + std::to_string(daemon) + "/ns/mnt").c_str(), &ours) != 0) {
        return found;
    }
    DIR* dir = ::opendir("/proc");
    while (const dirent* entry = dir ? ::readdir(dir) : nullptr) {
        const pid_t pid = std::atoi(entry->d_name);
        struct stat theirs {};
        if (pid > 0 && pid != daemon &&
            ::stat(("/proc/" + std::to_string(pid) + "/ns/mnt").c_str(), &theirs) == 0 &&
            theirs.st_ino == ours.st_ino && theirs.st_dev == ours.st_dev) {
            found.push_back(pid);
        }
    }
    if (dir != nullptr) {
        ::closedir(dir);
    }
    return found;
}

void killAllBeside(pid_t daemon) {
    for (const pid_t pid : livingProcessesBeside(daemon)) {
        ::kill(pid, SIGKILL);
    }
}

TEST_F(ExecFaults, TimeoutEndsEveryProcessTheToolStartedAndTheirZombiesAreReaped) {
    start({.tmpOptions = "mode=1777"});
    const std::string scripts[] = {
        "/bin/sleep 30 & /bin/sleep 31",
        // Re-parented to the daemon before the deadline comes.
        "(/bin/sleep 32 &); (/bin/sh -c '/bin/sleep 33 & exec /bin/sleep 34' &); /bin/sleep 35",
        "while :; do /bin/sleep 36 & /bin/sleep 0.02; done",
    };
    for (const std::string& script : scripts) {
        SCOPED_TRACE(script);
        const std::optional<Reply> reply = askExec(
            *daemon_, *client_, {{"path", "/bin/sh"}, {"args", {"-c", script}}, {"timeout", 1}});
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, -1);
        EXPECT_EQ(reply->stderr, kTimeoutNote);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_EQ(livingProcessesBeside(daemon_->pid), std::vector<pid_t>{}) << "left running";
        killAllBeside(daemon_->pid);
    }
    // A tool that ends on its own may leave a process behind; once that ends, the daemon
    // reaps it.
    const std::optional<Reply> left =
        askExec(*daemon_, *client_, {{"path", "/bin/sh"}, {"args", {"-c", "/bin/sleep 0.3 &"}}});
    ASSERT_TRUE(left);
    EXPECT_EQ(left->status, 0);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    expectServingAsBefore();
    EXPECT_EQ(childrenOf(daemon_->pid), std::vector<pid_t>{}) << "zombies left";
}

TEST_F(ExecFaults, WriterLeftBehindChangesNothingInTheReply) {
    start({.tmpOptions = "mode=1777"});
    // The writer shares the capture file's offset; it starts before the tool ends and goes
    // on long after, one byte per write.
    const std::string script =
        "head -c 1048576 /dev/zero | tr '\\0' a; "
        "(i=0; while [ $i -lt 3000000 ]; do printf b; i=$((i+1)); done) & /bin/sleep 0.2";
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        const std::optional<Reply> reply =
            askExec(*daemon_, *client_, {{"path", "/bin/sh"}, {"args", {"-c", script}}});
        killAllBeside(daemon_->pid);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 0);
        // What the file held from offset 0 when it was read: the tool's own megabyte.
        EXPECT_EQ(reply->stdout.size(), kMaxOutputBytes);
        EXPECT_EQ(reply->stdout.find_first_not_of('a'), std::string::npos)
            << "foreign bytes at " << reply->stdout.find_first_not_of('a');
    }
}

TEST_F(ExecFaults, KilledToolThatCannotBeReapedIsAnsweredAfterTheBoundedWait) {
    start({.tmpOptions = "mode=1777"});
    const nlohmann::json request = {{"path", "/bin/sleep"}, {"args", {"30"}}, {"timeout", 1}};
    const auto asked = Clock::now();
    Client client = startClient(*daemon_, *client_, {request.dump()});
    pid_t tool = -1;
    while (tool < 0 && Clock::now() - asked < Seconds(10)) {
        for (const pid_t child : childrenOf(daemon_->pid)) {
            if (readFile("/proc/" + std::to_string(child) + "/comm") == "sleep\n") {
                tool = child;
            }
        }
    }
    ASSERT_GT(tool, 0) << "the tool never started";
    // Once killed, a traced process is a zombie that only its tracer sees: its parent's
    // waitpid keeps finding nothing, as for a process stuck in the kernel.
    ASSERT_EQ(::ptrace(PTRACE_SEIZE, tool, nullptr, nullptr), 0) << std::strerror(errno);

    const ClientResult result = finishClient(client, Seconds(30));
    const auto waited = Clock::now() - asked;
    // The tracer lets go of the zombie; its parent can reap it from here on.
    int status = 0;
    EXPECT_EQ(::waitpid(tool, &status, __WALL), tool);
    EXPECT_EQ(nlohmann::json::parse(result.out, nullptr, false),
              (nlohmann::json{{"status", -1}, {"stdout", ""}, {"stderr", kTimeoutNote}}))
        << result.out;
    EXPECT_GE(waited, Seconds(1 + kReapWaitSeconds * 0.9));
    EXPECT_LT(waited, Seconds(1 + kReapWaitSeconds * 2));
    EXPECT_TRUE(waitForLog(*daemon_, "QuillfenHelper: exec /bin/sleep 30 → -1\n"));
    expectServingAsBefore();
    EXPECT_EQ(childrenOf(daemon_->pid), std::vector<pid_t>{}) << "reaped later";
}

}  // namespace
}  // namespace quillfen
