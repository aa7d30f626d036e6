// The real daemon with a signed client: the command table, the framing limits as the
// daemon applies them, the read time-out, and RESTART.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <cstring>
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

class Commands : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_GT(daemon_.pid, 0);
        client_ = installClient(kGoodIdentity, dir_);
        ASSERT_TRUE(client_);
    }

    // Relays the exact bytes, half-closes, and returns everything the daemon sent.
    std::string relay(const std::string& bytes) {
        return runClient(daemon_, *client_, {"--relay"}, bytes).out;
    }

    Daemon daemon_ = startDaemon();
    TempDir dir_;
    std::optional<std::string> client_;
};

// An exec request of exactly `size` bytes, padded by a member the daemon ignores.
std::string paddedExecRequest(std::size_t size) {
    std::string request = R"({"path":"/nonexistent","pad":""})";
    request.insert(request.size() - 2, size - request.size(), 'x');
    return request;
}

TEST_F(Commands, AnswersEachLineByTheCommandTable) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string reply;
    };
    const std::string unknown = "ERROR unknown request\n";
    const std::string invalid = "ERROR invalid request\n";
    const Case cases[] = {
        {"PING", "PING\n", "PONG uid=0\n"},
        {"PING with carriage return", "PING\r\n", "PONG uid=0\n"},
        {"VERSION", "VERSION\n", "OK 1\n"},
        {"lower case", "ping\n", unknown},
        {"space before", " PING\n", unknown},
        {"space after", "PING \n", unknown},
        {"VERSION with more", "VERSION x\n", unknown},
        {"empty line", "\n", unknown},
        {"brace after a space", " {\n", unknown},
        {"RESTART in lower case", "restart\n", unknown},
        {"two lines: only the first answered", "PING\nVERSION\n", "PONG uid=0\n"},
        {"end of stream without line feed", "PING", invalid},
        {"nothing at all", "", invalid},
        {"longest plain line", std::string(kMaxRequestLength, 'P') + "\n", unknown},
        {"plain line one byte over", std::string(kMaxRequestLength + 1, 'P') + "\n", invalid},
        {"exec request one byte over", paddedExecRequest(kMaxRequestLength + 1) + "\n", invalid},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(relay(c.bytes), c.reply) << c.name;
    }
}

TEST_F(Commands, PassesLinesBeginningWithBraceToExec) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string_view contains;
    };
    const Case cases[] = {
        {"brace alone", "{\n", "\"status\":-1"},
        {"longest exec request", paddedExecRequest(kMaxRequestLength) + "\n", "/nonexistent"},
    };
    for (const Case& c : cases) {
        const std::string reply = relay(c.bytes);
        EXPECT_EQ(reply.substr(0, 1), "{") << c.name << ": " << reply.substr(0, 200);
        EXPECT_NE(reply.find(c.contains), std::string::npos)
            << c.name << ": " << reply.substr(0, 200);
        EXPECT_EQ(reply.back(), '\n') << c.name;
    }
}

TEST_F(Commands, RefusesOverlongLineWhileClientKeepsSending) {
    Client client = startClient(daemon_, *client_, {"--relay"});
    ASSERT_EQ(writeAll(client.in.get(), std::string(kMaxRequestLength + 4000, 'a')), 0);
    // A byte now and then keeps the read time-out from ever firing, so only the limit
    // can end the read.
    std::string reply;
    const auto deadline = Clock::now() + Seconds(20);
    while (reply.find('\n') == std::string::npos && Clock::now() < deadline) {
        readAvailable(client.out.get(), reply, Seconds(0.5));
        writeAll(client.in.get(), "a");
    }
    EXPECT_EQ(reply, "ERROR invalid request\n");
}

TEST_F(Commands, RefusesSilentClientAfterReadTimeout) {
    Client client = startClient(daemon_, *client_, {"--relay"});
    const auto start = Clock::now();
    std::string reply;
    while (reply.find('\n') == std::string::npos && Clock::now() - start < Seconds(20)) {
        readAvailable(client.out.get(), reply, Seconds(0.1));
    }
    EXPECT_EQ(reply, "ERROR invalid request\n");
    EXPECT_GE(Clock::now() - start, Seconds(1.5));
}

// The daemon's accepted connection, borrowed through a pidfd while it is being served.
UniqueFd borrowServedConnection(pid_t daemon) {
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, daemon, 0)));
    DIR* dir = ::opendir(("/proc/" + std::to_string(daemon) + "/fd").c_str());
    if (!pidfd.valid() || dir == nullptr) {
        return UniqueFd();
    }
    UniqueFd found;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        UniqueFd fd(
            static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd.get(), std::atoi(entry->d_name), 0)));
        int listening = 1;
        int type = 0;
        socklen_t length = sizeof(int);
        if (fd.valid() &&
            ::getsockopt(fd.get(), SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 &&
            ::getsockopt(fd.get(), SOL_SOCKET, SO_TYPE, &type, &length) == 0 && listening == 0 &&
            type == SOCK_STREAM) {
            found = std::move(fd);
        }
    }
    ::closedir(dir);
    return found;
}

TEST_F(Commands, ServedConnectionHasReadAndSendTimeouts) {
    Client client = startClient(daemon_, *client_, {"--relay"});
    // Once the caller check has passed, the daemon waits for this silent client's line.
    timeval receive{};
    timeval send{};
    const auto deadline = Clock::now() + Seconds(1.5);
    while (receive.tv_sec == 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        UniqueFd served = borrowServedConnection(daemon_.pid);
        socklen_t length = sizeof(timeval);
        if (served.valid()) {
            ::getsockopt(served.get(), SOL_SOCKET, SO_RCVTIMEO, &receive, &length);
            ::getsockopt(served.get(), SOL_SOCKET, SO_SNDTIMEO, &send, &length);
        }
    }
    EXPECT_EQ(receive.tv_sec, kReadTimeoutSeconds);
    EXPECT_EQ(send.tv_sec, kWriteTimeoutSeconds);
}

TEST_F(Commands, ClientExecModeHandsOnToolOutputAndStatus) {
    const std::vector<ClientCase> cases = {
        {"tool that fails",
         {"exec", "--timeout", "5", "--", "/bin/sh", "-c", "echo dehors; echo erreur >&2; exit 3"},
         "dehors\n",
         "erreur\n",
         3},
        {"refused request",
         {"exec", "--", "/nonexistent"},
         "",
         "exécutable introuvable : /nonexistent\n",
         126},
    };
    expectClientRuns(daemon_, *client_, cases);
}

TEST_F(Commands, RestartLogsThenRepliesThenExitsWithStatusZero) {
    // The daemon's log pipe is filled up first, so its restart line blocks until the test
    // reads the log: a reply sent before that line would arrive meanwhile.
    UniqueFd log(::open(("/proc/" + std::to_string(daemon_.pid) + "/fd/2").c_str(),
                        O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(log.valid()) << std::strerror(errno);
    const std::string filler(4096, '.');
    while (::write(log.get(), filler.data(), filler.size()) > 0) {
    }
    while (::write(log.get(), filler.data(), 1) > 0) {
    }
    Client client = startClient(daemon_, *client_, {"RESTART"});
    std::string early;
    readAvailable(client.out.get(), early, Seconds(2));
    EXPECT_EQ(early, "") << "replied before the log line was written";
    EXPECT_TRUE(
        waitForLog(daemon_, "QuillfenHelper: redémarrage demandé par Quillfen (version 1)\n"));
    const ClientResult result = finishClient(client);
    EXPECT_EQ(early + result.out, "OK\n");
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(waitForExit(daemon_, Seconds(10)), 0);
}

}  // namespace
}  // namespace quillfen
