// The peer token of a socket (who connected, pinned by start time) and the /proc/<pid>/stat
// parsing it rests on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/code_signing.h"
#include "platform/proc_files.h"
#include "support/test_files.h"

namespace quillfen::platform {
namespace {

// Field 22 of /proc/self/stat, counted independently of the code under test.
std::uint64_t ownStartTime() {
    const std::optional<std::string> stat = quillfen::testing::readFile("/proc/self/stat");
    EXPECT_TRUE(stat);
    const std::string rest = stat->substr(stat->rfind(')') + 2);
    std::vector<std::string> fields;
    std::size_t at = 0;
    while (at < rest.size()) {
        const std::size_t end = rest.find(' ', at);
        fields.push_back(rest.substr(at, end - at));
        at = end == std::string::npos ? rest.size() : end + 1;
    }
    EXPECT_GT(fields.size(), 19u);
    return std::stoull(fields[19]);  // fields[0] is field 3
}

TEST(PeerToken, SocketPairNamesThisProcess) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    UniqueFd a(fds[0]);
    UniqueFd b(fds[1]);

    AuditToken token{};
    socklen_t length = sizeof(token);
    ASSERT_EQ(getPeerToken(a.get(), token.data(), &length), 0) << std::strerror(errno);
    EXPECT_EQ(length, kAuditTokenSize);
    EXPECT_EQ(token[5], static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(token[1], ::getuid());
    EXPECT_EQ(token[2], ::getgid());
    const std::uint64_t startTime = (static_cast<std::uint64_t>(token[6]) << 32) | token[7];
    EXPECT_EQ(startTime, ownStartTime());
}

TEST(PeerToken, ShortBufferGetsItsPrefixAndTheFullLength) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    UniqueFd a(fds[0]);
    UniqueFd b(fds[1]);
    AuditToken full{};
    socklen_t fullLength = sizeof(full);
    ASSERT_EQ(getPeerToken(a.get(), full.data(), &fullLength), 0);

    std::array<std::uint8_t, 40> buffer;
    buffer.fill(0xee);
    socklen_t length = 24;
    ASSERT_EQ(getPeerToken(a.get(), buffer.data(), &length), 0);
    EXPECT_EQ(length, kAuditTokenSize);
    EXPECT_EQ(std::memcmp(buffer.data(), full.data(), 24), 0);
    for (std::size_t i = 24; i < buffer.size(); ++i) {
        EXPECT_EQ(buffer[i], 0xee) << "byte " << i;
    }
}

TEST(PeerToken, FailsWithTheErrnoOfTheFailedCall) {
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    UniqueFd readEnd(pipeFds[0]);
    UniqueFd writeEnd(pipeFds[1]);
    UniqueFd unconnected(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(unconnected.valid());

    struct Case {
        const char* name;
        int fd;
        int error;
    };
    const std::vector<Case> cases = {
        {"closed descriptor", 1000, EBADF},
        {"not a socket", readEnd.get(), ENOTSOCK},
        {"socket without a peer", unconnected.get(), ENOTCONN},
    };
    const int before = quillfen::testing::countOpenDescriptors();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AuditToken token{};
        socklen_t length = sizeof(token);
        errno = 0;
        EXPECT_EQ(getPeerToken(c.fd, token.data(), &length), -1);
        EXPECT_EQ(errno, c.error) << std::strerror(errno);
    }
    EXPECT_EQ(quillfen::testing::countOpenDescriptors(), before);
}

TEST(PeerToken, LeavesNoDescriptorBehind) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    UniqueFd a(fds[0]);
    UniqueFd b(fds[1]);
    const int before = quillfen::testing::countOpenDescriptors();
    for (int i = 0; i < 50; ++i) {
        AuditToken token{};
        socklen_t length = sizeof(token);
        ASSERT_EQ(getPeerToken(a.get(), token.data(), &length), 0);
    }
    EXPECT_EQ(quillfen::testing::countOpenDescriptors(), before);
}

TEST(ProcStat, ParsesStartTimeAfterTheLastParenthesis) {
    const std::string tail = " S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 987654321 20 21\n";
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::uint64_t> startTime;
    };
    const std::vector<Case> cases = {
        {"plain comm", "42 (sleep)" + tail, 987654321u},
        {"comm with spaces and parentheses", "42 (a) b (c) ) d)" + tail, 987654321u},
        {"comm that mimics fields", "42 (x) S 1 2 3)" + tail, 987654321u},
        {"start time at 2^64-1",
         "1 (x) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 18446744073709551615\n", UINT64_MAX},
        {"start time past 2^64-1",
         "1 (x) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 18446744073709551616\n",
         std::nullopt},
        {"negative start time", "1 (x) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 -5\n",
         std::nullopt},
        {"start time not a number",
         "1 (x) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 12ab 20\n", std::nullopt},
        {"too few fields", "1 (x) S 1 2 3\n", std::nullopt},
        {"no parenthesis", "1 x S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 5\n", std::nullopt},
        {"empty", "", std::nullopt},
        {"nothing after the parenthesis", "1 (x)", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parseStartTime(c.text), c.startTime);
    }
}

}  // namespace
}  // namespace quillfen::platform
