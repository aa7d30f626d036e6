// The transport against a fake daemon in this process: a socket that answers what a test
// chooses, closes without answering, never answers, or has no room in its backlog.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include "base/constants.h"
#include "client/replies.h"
#include "quillfen/helper_client.h"
#include "support/test_files.h"
#include "util/unique_fd.h"

namespace quillfen::client {
namespace {

using namespace std::string_literals;
using Clock = std::chrono::steady_clock;
using testing::Seconds;

// A listening socket in a fresh directory; `backlog` 0 leaves room for one waiting peer.
struct FakeDaemon {
    testing::TempDir dir;
    UniqueFd listener;
    std::string path = dir.file("helper.sock");

    explicit FakeDaemon(int backlog = 5) {
        listener.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof(address.sun_path) - 1);
        EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)),
                  0);
        EXPECT_EQ(::listen(listener.get(), backlog), 0);
    }

    Options options(std::chrono::milliseconds replyTimeout = std::chrono::seconds(10)) const {
        Options result;
        result.socketPath = path;
        result.connectTimeout = std::chrono::milliseconds(300);
        result.replyTimeout = replyTimeout;
        return result;
    }

    // Serves one connection on a thread: reads the request line, writes `reply`, then
    // closes at once or after `hold`. The request line read lands in `received`.
    std::thread serveOnce(std::string reply, std::string& received,
                          std::chrono::milliseconds hold = {}) {
        return std::thread([this, reply = std::move(reply), &received, hold] {
            UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            char c = 0;
            while (::read(connection.get(), &c, 1) == 1 && c != '\n') {
                received.push_back(c);
            }
            testing::writeAll(connection.get(), reply);
            std::this_thread::sleep_for(hold);
        });
    }
};

TEST(FakeDaemon, RepliesAreFramedStrictly) {
    struct Case {
        const char* name;
        std::string reply;
        std::optional<std::uint32_t> uid;
        FailureKind kind = FailureKind::protocol;
        int error = 0;
    };
    const Case cases[] = {
        {"one line", "PONG uid=7\n", 7u},
        {"two lines", "PONG uid=7\nPONG uid=8\n", std::nullopt},
        {"no line feed", "PONG uid=7", std::nullopt},
        {"closed without a reply", "", std::nullopt, FailureKind::transport, ECONNRESET},
        {"a refusal", "ERROR unauthorized\n", std::nullopt, FailureKind::unauthorized},
    };
    const int descriptors = testing::countOpenDescriptors();
    for (const Case& c : cases) {
        FakeDaemon daemon;
        std::string received;
        std::thread server = daemon.serveOnce(c.reply, received);
        const Result<Pong> result = ping(daemon.options());
        server.join();
        EXPECT_EQ(received, "PING") << c.name;
        ASSERT_EQ(result.value.has_value(), c.uid.has_value()) << c.name;
        if (c.uid) {
            EXPECT_EQ(result.value->uid, *c.uid) << c.name;
        } else {
            EXPECT_EQ(result.failure.kind, c.kind) << c.name << ": " << result.failure.text;
            EXPECT_EQ(result.failure.error, c.error) << c.name;
        }
    }
    EXPECT_EQ(testing::countOpenDescriptors(), descriptors);
}

TEST(FakeDaemon, OverlongReplyIsRefusedWithoutWaitingForTheEnd) {
    FakeDaemon daemon;
    std::string received;
    // The fake keeps the connection open for long after the bytes: the refusal must come
    // from the length alone.
    std::thread server = daemon.serveOnce(std::string(kMaxResponseLength + 2, 'a'), received,
                                          std::chrono::seconds(5));
    const auto start = Clock::now();
    const Result<ExecResult> result = exec("/bin/true", {}, {}, daemon.options());
    const Seconds took = Clock::now() - start;
    server.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.failure.kind, FailureKind::protocol);
    EXPECT_EQ(result.failure.text, "réponse non conforme du démon : réponse trop longue");
    EXPECT_LT(took.count(), 4.5);
}

TEST(FakeDaemon, SilentDaemonEndsTheWaitAtTheReplyTimeout) {
    FakeDaemon daemon;
    std::string received;
    std::thread server = daemon.serveOnce("", received, std::chrono::seconds(3));
    const auto start = Clock::now();
    const Result<std::string> result = version(daemon.options(std::chrono::milliseconds(300)));
    const Seconds took = Clock::now() - start;
    server.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.failure.kind, FailureKind::transport);
    EXPECT_EQ(result.failure.error, ETIMEDOUT);
    EXPECT_GE(took.count(), 0.25);
    EXPECT_LT(took.count(), 2.5);
}

TEST(FakeDaemon, FullBacklogEndsTheConnectAtItsTimeout) {
    FakeDaemon daemon(0);
    // Nobody accepts: the first connection takes the one place in the backlog.
    Result<Connection> first = connect(daemon.options());
    ASSERT_TRUE(first) << first.failure.text;
    const auto start = Clock::now();
    const Result<Connection> second = connect(daemon.options());
    const Seconds took = Clock::now() - start;
    ASSERT_FALSE(second);
    EXPECT_EQ(second.failure.kind, FailureKind::transport);
    EXPECT_EQ(second.failure.error, ETIMEDOUT);
    EXPECT_EQ(second.failure.text,
              "connexion à " + daemon.path + " impossible, errno 110 (Connection timed out)");
    EXPECT_GE(took.count(), 0.25);
    EXPECT_LT(took.count(), 3.0);
}

TEST(FakeDaemon, SendToADaemonThatClosedFailsWithoutRaisingSigpipe) {
    // In a child whose SIGPIPE has its default effect, as in an application that never
    // touched it: the request's own send must not raise it.
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::signal(SIGPIPE, SIG_DFL);
        const auto body = [] {
            FakeDaemon daemon;
            Result<Connection> connection = connect(daemon.options());
            if (!connection) {
                return 2;
            }
            // Closed before a byte is sent: the send has no peer left, whatever the timing.
            ::close(::accept4(daemon.listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            const Result<std::string> reply =
                request(std::move(*connection.value), "PING", std::chrono::seconds(5));
            return !reply && reply.failure.kind == FailureKind::transport &&
                           reply.failure.error == EPIPE
                       ? 0
                       : 1;
        };
        ::_exit(body());
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status))
                                : "exit status " + std::to_string(WEXITSTATUS(status)));
}

TEST(FakeDaemon, ConnectionIsCloseOnExec) {
    FakeDaemon daemon;
    const Result<Connection> connection = connect(daemon.options());
    ASSERT_TRUE(connection);
    EXPECT_NE(::fcntl(connection.value->fd(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST(FakeDaemon, NothingIsSentForARequestThatCannotBeALine) {
    FakeDaemon daemon;
    Result<Connection> connection = connect(daemon.options());
    ASSERT_TRUE(connection);
    const Result<std::string> reply =
        request(std::move(*connection.value), "PING\nRESTART", std::chrono::seconds(1));
    EXPECT_EQ(reply.failure.kind, FailureKind::protocol);

    const Result<ExecResult> badPath = exec("/bin/\xff", {}, {}, daemon.options());
    EXPECT_EQ(badPath.failure.kind, FailureKind::protocol);
    EXPECT_EQ(badPath.failure.text, "requête impossible à encoder (UTF-8 invalide)");
    const Result<ExecResult> badArg = exec("/bin/echo", {"\xc3"}, {}, daemon.options());
    EXPECT_EQ(badArg.failure.kind, FailureKind::protocol);
}

TEST(FakeDaemon, ExecSendsTheRequestObject) {
    FakeDaemon daemon;
    std::string received;
    std::thread server = daemon.serveOnce(R"({"status":0,"stdout":"","stderr":""})"
                                          "\n",
                                          received);
    const Result<ExecResult> result =
        exec("/bin/echo", {"a b", "\"é\""}, std::chrono::seconds(7), daemon.options());
    server.join();
    ASSERT_TRUE(result) << result.failure.text;
    EXPECT_EQ(received, R"({"args":["a b","\"é\""],"path":"/bin/echo","timeout":7})");
}

TEST(FakeDaemon, MissingSocketIsATransportFailure) {
    testing::TempDir dir;
    Options options;
    options.socketPath = dir.file("none.sock");
    const Result<Pong> result = ping(options);
    EXPECT_EQ(result.failure.kind, FailureKind::transport);
    EXPECT_EQ(result.failure.error, ENOENT);
    options.socketPath = "/" + std::string(200, 'x');
    EXPECT_EQ(ping(options).failure.error, ENAMETOOLONG);
}

}  // namespace
}  // namespace quillfen::client
