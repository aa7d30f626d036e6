// readRequest and sendResponse over a socket pair: the framing limits, time-outs and
// what a vanished or stalled peer does to the reply.
#include "protocol/request_line.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "base/constants.h"
#include "support/test_files.h"

namespace quillfen {
namespace {

using Clock = std::chrono::steady_clock;
using testing::Seconds;

struct SocketPair {
    UniqueFd daemon;
    UniqueFd client;
};

SocketPair makeSocketPair() {
    // A writer whose reader has given up must see EPIPE, as the daemon does.
    std::signal(SIGPIPE, SIG_IGN);
    int fds[2] = {-1, -1};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Sends the bytes from a thread (they may exceed the socket buffer), half-closing after
// them when asked.
std::optional<std::string> readAfterSending(const std::string& bytes, bool closeAfter) {
    SocketPair pair = makeSocketPair();
    std::thread writer([&] {
        testing::writeAll(pair.client.get(), bytes);
        if (closeAfter) {
            ::shutdown(pair.client.get(), SHUT_WR);
        }
    });
    setReadTimeout(pair.daemon.get(), 10);
    std::optional<std::string> line = readRequest(pair.daemon.get(), 10);
    // Unblocks a writer still stuck on a full buffer once the reader has given up.
    ::shutdown(pair.daemon.get(), SHUT_RD);
    writer.join();
    return line;
}

TEST(ReadRequest, FramesTheFirstLine) {
    const std::string limit(kMaxRequestLength, 'a');
    struct Case {
        const char* name;
        std::string bytes;
        bool closeAfter;
        std::optional<std::string> line;
    };
    const Case cases[] = {
        {"line feed", "PING\n", false, "PING"},
        {"carriage return and line feed", "PING\r\n", false, "PING"},
        {"only one carriage return removed", "PING\r\r\n", false, "PING\r"},
        {"carriage return inside stays", "PI\rNG\n", false, "PI\rNG"},
        {"empty line", "\n", false, ""},
        {"empty line with carriage return", "\r\n", false, ""},
        {"two lines: only the first", "PING\nVERSION\n", false, "PING"},
        {"invalid UTF-8 replaced",
         "\xff"
         "PING\xc3\n",
         false, "\xef\xbf\xbdPING\xef\xbf\xbd"},
        {"exactly the limit", limit + "\n", false, limit},
        {"the limit with carriage return", limit + "\r\n", false, limit},
        {"one byte over the limit", limit + "a\n", false, std::nullopt},
        {"end of stream without line feed", "PING", true, std::nullopt},
        {"end of stream at once", "", true, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(readAfterSending(c.bytes, c.closeAfter), c.line) << c.name;
    }
}

TEST(ReadRequest, JoinsLineArrivingInSeveralReads) {
    SocketPair pair = makeSocketPair();
    std::thread writer([&] {
        testing::writeAll(pair.client.get(), "VER");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        testing::writeAll(pair.client.get(), "SION\n");
    });
    setReadTimeout(pair.daemon.get(), 10);
    EXPECT_EQ(readRequest(pair.daemon.get(), 10), "VERSION");
    writer.join();
}

TEST(ReadRequest, RefusesOverlongLineWithoutWaitingForMore) {
    SocketPair pair = makeSocketPair();
    // The client keeps its side open: only the limit can end this read early.
    std::thread writer([&] { testing::writeAll(pair.client.get(), std::string(70000, 'a')); });
    setReadTimeout(pair.daemon.get(), 60);
    const auto start = Clock::now();
    EXPECT_EQ(readRequest(pair.daemon.get(), 60), std::nullopt);
    EXPECT_LT(Clock::now() - start, Seconds(30));
    ::shutdown(pair.daemon.get(), SHUT_RD);
    writer.join();
}

TEST(ReadRequest, GivesUpOnSilenceAfterTheReadTimeout) {
    SocketPair pair = makeSocketPair();
    setReadTimeout(pair.daemon.get(), 1);
    const auto start = Clock::now();
    EXPECT_EQ(readRequest(pair.daemon.get(), 1), std::nullopt);
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, Seconds(0.5));
    EXPECT_LT(waited, Seconds(30));
}

TEST(SendResponse, WritesTextAndOneLineFeed) {
    SocketPair pair = makeSocketPair();
    sendResponse(pair.daemon.get(), "OK", 10);
    pair.daemon.reset();
    EXPECT_EQ(testing::readToEof(pair.client.get(), Seconds(10)), "OK\n");
}

TEST(SendResponse, ReturnsQuietlyWhenThePeerHasGone) {
    // In a child whose SIGPIPE has its default effect: the send itself must not raise it,
    // whatever disposition the process has.
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::signal(SIGPIPE, SIG_DFL);
        int fds[2] = {-1, -1};
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
            ::_exit(2);
        }
        ::close(fds[1]);
        sendResponse(fds[0], "OK", 10);
        ::_exit(0);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status))
                                : "exit status " + std::to_string(WEXITSTATUS(status)));
}

TEST(SendResponse, GivesUpWhenThePeerStopsReading) {
    SocketPair pair = makeSocketPair();
    setWriteTimeout(pair.daemon.get(), 1);
    const auto start = Clock::now();
    // Far more than the socket buffers hold; the client never reads.
    sendResponse(pair.daemon.get(), std::string(8 * 1024 * 1024, 'x'), 1);
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, Seconds(0.5));
    EXPECT_LT(waited, Seconds(30));
}

}  // namespace
}  // namespace quillfen
