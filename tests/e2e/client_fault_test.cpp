// The real daemon with clients that misbehave on their connection: one that vanishes before
// its reply, one that never reads a large reply, and slow ones with others in the backlog.
#include <gtest/gtest.h>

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

constexpr std::string_view kPong = "PONG uid=0\n";

class ClientFaults : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_GT(daemon_.pid, 0);
        client_ = installClient(kGoodIdentity, dir_);
        ASSERT_TRUE(client_);
        // Counted before any caller: what the caches come to hold is not counted (it comes
        // and goes with what the daemon remembers), and a served caller's connection may
        // still be open for a moment after its reply.
        idleDescriptors_ = countDescriptors(daemon_.pid);
        ASSERT_EQ(runClient(daemon_, *client_, {"PING"}).out, kPong);
    }

    // What a well-behaved caller gets next, and the daemon back at its idle descriptors.
    void expectServingAsBefore() {
        EXPECT_EQ(runClient(daemon_, *client_, {"PING"}).out, kPong);
        EXPECT_EQ(settledDescriptors(daemon_.pid, idleDescriptors_), idleDescriptors_);
        EXPECT_FALSE(waitForExit(daemon_, Seconds(0)));
    }

    Daemon daemon_ = startDaemon();
    TempDir dir_;
    std::optional<std::string> client_;
    int idleDescriptors_ = -1;
};

// Reads until a line feed or the time passes.
std::string readReply(const Client& client, Seconds timeout) {
    std::string reply;
    const auto deadline = Clock::now() + timeout;
    while (reply.find('\n') == std::string::npos && Clock::now() < deadline &&
           readAvailable(client.out.get(), reply, Seconds(0.05))) {
    }
    return reply;
}

TEST_F(ClientFaults, ServesOnAfterClientVanishesWhileItsToolRuns) {
    Client gone = startClient(daemon_, *client_, {"--relay"});
    ASSERT_EQ(writeAll(gone.in.get(), R"({"path":"/bin/sleep","args":["1"]})"
                                      "\n"),
              0);
    const auto deadline = Clock::now() + Seconds(10);
    while (childrenOf(daemon_.pid).empty() && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_FALSE(childrenOf(daemon_.pid).empty()) << "the tool never ran";
    killClient(gone);

    // The reply then goes to nobody: EPIPE, not SIGPIPE.
    EXPECT_TRUE(waitForLog(daemon_, "QuillfenHelper: exec /bin/sleep 1 → 0\n"))
        << currentLog(daemon_);
    expectServingAsBefore();
}

TEST_F(ClientFaults, ClientThatNeverReadsItsReplyHoldsTheDaemonOneSendTimeoutAtMost) {
    // NUL bytes are written as six-byte escapes: a reply line of 12 MiB, far more than
    // the socket buffers and the relay's stdout pipe can take.
    const std::string script = "head -c 1048576 /dev/zero; head -c 1048576 /dev/zero >&2";
    Client stalled = startClient(daemon_, *client_, {"--relay"});
    ASSERT_EQ(writeAll(stalled.in.get(), R"({"path":"/bin/sh","args":["-c",")" + script + "\"]}\n"),
              0);
    // Logged before the reply is encoded and sent.
    ASSERT_TRUE(
        waitForLog(daemon_, "QuillfenHelper: exec /bin/sh -c " + script + " → 0\n", Seconds(30)))
        << currentLog(daemon_);
    const auto sending = Clock::now();

    Client next = startClient(daemon_, *client_, {"PING"});
    const ClientResult served = finishClient(next, Seconds(60));
    const auto waited = Clock::now() - sending;
    EXPECT_EQ(served.out, kPong);
    // One send time-out for the whole reply, not one per partial write; the margin covers
    // encoding the reply under the sanitizers.
    EXPECT_LT(waited, Seconds(kWriteTimeoutSeconds * 1.5 + 2));
    EXPECT_GT(waited, Seconds(kWriteTimeoutSeconds * 0.5)) << "the stalled client held nobody";
    killClient(stalled);
    expectServingAsBefore();
}

TEST_F(ClientFaults, BackloggedClientsGetTheirOwnAnswersInTurnBehindASlowOne) {
    struct Holder {
        const char* name;
        std::string bytes;  // sent one at a time, `gap` apart; the relay stays open
        Seconds gap;
        std::string reply;
    };
    // The read time-out bounds each read, not the line: 2.5 s of trickling still counts.
    const Holder holders[] = {
        {"silent", "", Seconds(0), "ERROR invalid request\n"},
        {"a byte now and then", "PING\n", Seconds(0.5), std::string(kPong)},
    };
    struct Queued {
        std::vector<std::string> args;
        std::string out;
    };
    const Queued queue[] = {
        {{"exec", "--", "/bin/echo", "un"}, "un\n"},       {{"PING"}, std::string(kPong)},
        {{"exec", "--", "/bin/echo", "deux"}, "deux\n"},   {{"ping"}, "ERROR unknown request\n"},
        {{"exec", "--", "/bin/echo", "trois"}, "trois\n"},
    };
    for (const Holder& h : holders) {
        SCOPED_TRACE(h.name);
        const std::size_t logStart = currentLog(daemon_).size();
        const auto start = Clock::now();
        Client holder = startClient(daemon_, *client_, {"--relay"});
        ASSERT_TRUE(waitUntilConnected(holder.pid));
        std::thread trickle([&] {
            for (const char byte : h.bytes) {
                std::this_thread::sleep_for(h.gap);
                writeAll(holder.in.get(), std::string_view(&byte, 1));
            }
        });

        // Each connects only after the one before it, so the backlog holds them in order.
        std::vector<Client> waiting;
        for (const Queued& q : queue) {
            waiting.push_back(startClient(daemon_, *client_, q.args));
            EXPECT_TRUE(waitUntilConnected(waiting.back().pid));
        }
        std::string early;
        readAvailable(holder.out.get(), early, Seconds(0));
        EXPECT_EQ(early, "") << "the queue must form while the holder is served";

        EXPECT_EQ(readReply(holder, Seconds(20)), h.reply);
        EXPECT_GE(Clock::now() - start, Seconds(kReadTimeoutSeconds * 0.75));
        trickle.join();
        finishClient(holder);
        for (std::size_t i = 0; i < waiting.size(); ++i) {
            const ClientResult result = finishClient(waiting[i]);
            EXPECT_EQ(result.out, queue[i].out) << "queued client " << i;
            EXPECT_EQ(result.exitStatus, 0) << "queued client " << i;
        }
        const std::string log = currentLog(daemon_).substr(logStart);
        const std::size_t un = log.find("exec /bin/echo un → 0\n");
        const std::size_t deux = log.find("exec /bin/echo deux → 0\n");
        const std::size_t trois = log.find("exec /bin/echo trois → 0\n");
        EXPECT_NE(trois, std::string::npos) << log;
        EXPECT_LT(un, deux) << log;
        EXPECT_LT(deux, trois) << log;
    }
    expectServingAsBefore();
}

TEST_F(ClientFaults, TricklingCallerIsAnsweredOnceItsWholeLineDeadlinePasses) {
    Client holder = startClient(daemon_, *client_, {"--relay"});
    ASSERT_TRUE(waitUntilConnected(holder.pid));
    const auto start = Clock::now();
    std::string reply;
    // A byte well within each read time-out, and a line that never ends.
    while (reply.find('\n') == std::string::npos && Clock::now() - start < Seconds(30)) {
        writeAll(holder.in.get(), "P");
        readAvailable(holder.out.get(), reply, Seconds(kReadTimeoutSeconds * 0.5));
    }
    const auto waited = Clock::now() - start;
    EXPECT_EQ(reply, "ERROR invalid request\n");
    EXPECT_GE(waited, Seconds(kRequestDeadlineSeconds * 0.9));
    EXPECT_LT(waited, Seconds(kRequestDeadlineSeconds + 5));
    killClient(holder);
    expectServingAsBefore();
}

}  // namespace
}  // namespace quillfen
