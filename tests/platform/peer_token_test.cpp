// The peer token of a socket (who connected, pinned by start time) and the /proc/<pid>/stat
// parsing it rests on.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "descriptor_pairs.h"
#include "platform/linux/proc_files.h"
#include "platform/linux/verification_caches.h"
#include "platform/security.h"
#include "support/pid_namespace.h"
#include "support/test_files.h"

namespace quillfen::platform {
namespace {

using quillfen::testing::DescriptorPair;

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
    const VerificationCachesRef caches = makeVerificationCaches();
    const DescriptorPair pair = quillfen::testing::makeSocketPair();
    ASSERT_TRUE(pair.a.valid());

    AuditToken token{};
    socklen_t length = sizeof(token);
    ASSERT_EQ(getPeerToken(pair.a.get(), token.data(), &length, caches.get()), 0)
        << std::strerror(errno);
    EXPECT_EQ(length, kAuditTokenSize);
    EXPECT_EQ(token[5], static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(token[1], ::getuid());
    EXPECT_EQ(token[2], ::getgid());
    const std::uint64_t startTime = (static_cast<std::uint64_t>(token[6]) << 32) | token[7];
    EXPECT_EQ(startTime, ownStartTime());
}

TEST(PeerToken, ShortBufferGetsItsPrefixAndTheFullLength) {
    const VerificationCachesRef caches = makeVerificationCaches();
    const DescriptorPair pair = quillfen::testing::makeSocketPair();
    ASSERT_TRUE(pair.a.valid());
    AuditToken full{};
    socklen_t fullLength = sizeof(full);
    ASSERT_EQ(getPeerToken(pair.a.get(), full.data(), &fullLength, caches.get()), 0);

    std::array<std::uint8_t, 40> buffer;
    buffer.fill(0xee);
    socklen_t length = 24;
    ASSERT_EQ(getPeerToken(pair.a.get(), buffer.data(), &length, caches.get()), 0);
    EXPECT_EQ(length, kAuditTokenSize);
    EXPECT_EQ(std::memcmp(buffer.data(), full.data(), 24), 0);
    for (std::size_t i = 24; i < buffer.size(); ++i) {
        EXPECT_EQ(buffer[i], 0xee) << "byte " << i;
    }
}

TEST(PeerToken, FailsWithTheErrnoOfTheFailedCall) {
    const DescriptorPair pipe = quillfen::testing::makePipe();
    ASSERT_TRUE(pipe.a.valid());
    UniqueFd unconnected(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(unconnected.valid());

    const std::vector<quillfen::testing::ErrnoCase> cases = {
        {"closed descriptor", 1000, EBADF},
        {"not a socket", pipe.a.get(), ENOTSOCK},
        {"socket without a peer", unconnected.get(), ENOTCONN},
    };
    const VerificationCachesRef caches = makeVerificationCaches();
    const int before = quillfen::testing::countOpenDescriptors();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AuditToken token{};
        socklen_t length = sizeof(token);
        errno = 0;
        EXPECT_EQ(getPeerToken(c.fd, token.data(), &length, caches.get()), -1);
        EXPECT_EQ(errno, c.error) << std::strerror(errno);
    }
    EXPECT_EQ(quillfen::testing::countOpenDescriptors(), before);
}

TEST(PeerToken, LeavesNoDescriptorBehind) {
    const DescriptorPair pair = quillfen::testing::makeSocketPair();
    ASSERT_TRUE(pair.a.valid());
    const VerificationCachesRef caches = makeVerificationCaches();
    const int before = quillfen::testing::countOpenDescriptors();
    const auto token = [&] {
        AuditToken words{};
        socklen_t length = sizeof(words);
        EXPECT_EQ(getPeerToken(pair.a.get(), words.data(), &length, caches.get()), 0);
    };
    token();
    // The caches keep the token's /proc directory for the guest lookup, and where the pidfs
    // inode will tell the process again, its pidfd for the next connection: as much after
    // fifty tokens of the same process as after one.
    tidyVerificationCaches(caches.get());
    const int kept = quillfen::testing::countOpenDescriptors();
    EXPECT_LE(kept, before + 2);
    for (int i = 0; i < 50; ++i) {
        token();
    }
    tidyVerificationCaches(caches.get());
    EXPECT_EQ(quillfen::testing::countOpenDescriptors(), kept);
    // Once the process ends, the daemon lets it go.
    releaseEndedPeer(caches.get());
    EXPECT_EQ(quillfen::testing::countOpenDescriptors(), before);
}

// The process of the last token is taken again only for a pidfd with its pidfs inode, which no
// other process of this boot has, and the same pid: any other is opened afresh, with nothing of
// what was held of the first. The kept start time is made wrong first, so that the token shows
// which one it took.
TEST(PeerToken, TakesTheKeptProcessOnlyForItsPidfsInodeAndPid) {
    const DescriptorPair pair = quillfen::testing::makeSocketPair();
    ASSERT_TRUE(pair.a.valid());
    const VerificationCachesRef caches = makeVerificationCaches();
    if (!caches->pidfsNamesProcesses) {
        GTEST_SKIP() << "this kernel's pidfds are not on pidfs (Linux 6.9 and later)";
    }
    const auto startTimeOfToken = [&] {
        AuditToken words{};
        socklen_t length = sizeof(words);
        EXPECT_EQ(getPeerToken(pair.a.get(), words.data(), &length, caches.get()), 0);
        return (static_cast<std::uint64_t>(words[6]) << 32) | words[7];
    };
    const std::uint64_t startTime = startTimeOfToken();
    ProcessRef& peer = caches->peer;
    ASSERT_TRUE(peer.procDir.valid());
    ASSERT_NE(peer.pidfsInode, 0u);
    const std::uint64_t inode = peer.pidfsInode;
    struct Case {
        const char* name;
        std::function<void(ProcessRef*)> alter;
        bool taken;
    };
    const Case cases[] = {
        {"the same process", [](ProcessRef*) {}, true},
        {"another pidfs inode", [](ProcessRef* kept) { kept->pidfsInode += 1; }, false},
        {"another pid", [](ProcessRef* kept) { kept->pid += 1; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(readHeldProcText(peer.procDir.get(), "status", &peer.status, 16384).value);
        peer.startTime = startTime + 1;
        c.alter(&peer);
        EXPECT_EQ(startTimeOfToken(), c.taken ? startTime + 1 : startTime);
        EXPECT_EQ(peer.status.valid(), c.taken);
        EXPECT_EQ(peer.pid, ::getpid());
        EXPECT_EQ(peer.pidfsInode, inode);
        peer.startTime = startTime;
    }
}

// A listening socket under an abstract name that the kernel picks, so that tests in
// parallel (and in other pid namespaces) never share it.
struct Listener {
    UniqueFd fd;
    sockaddr_un address{};
    socklen_t length = sizeof(sa_family_t);
};

Listener listenAnywhere() {
    Listener listener;
    listener.fd.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    listener.address.sun_family = AF_UNIX;
    socklen_t length = sizeof(listener.address);
    if (!listener.fd.valid() ||
        ::bind(listener.fd.get(), reinterpret_cast<const sockaddr*>(&listener.address),
               listener.length) != 0 ||
        ::listen(listener.fd.get(), 1) != 0 ||
        ::getsockname(listener.fd.get(), reinterpret_cast<sockaddr*>(&listener.address), &length) !=
            0) {
        ADD_FAILURE() << "listener: " << std::strerror(errno);
    }
    listener.length = length;
    return listener;
}

// A forked peer that connects and then either exits at once or stays until its connection
// closes; `becomeSomeoneElse` runs before it connects. With `childKeepsSocket`, a child of
// the peer holds the connection on until the test closes its end. The accepted connection,
// or an invalid one after a test failure.
UniqueFd acceptPeer(
    const Listener& listener, bool stays, pid_t* pid,
    const std::function<bool()>& becomeSomeoneElse = [] { return true; },
    bool childKeepsSocket = false) {
    *pid = ::fork();
    if (*pid == 0) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (!becomeSomeoneElse() || fd < 0 ||
            ::connect(fd, reinterpret_cast<const sockaddr*>(&listener.address), listener.length) !=
                0) {
            ::_exit(126);
        }
        char byte = 0;
        if (childKeepsSocket && ::fork() == 0) {
            while (::read(fd, &byte, 1) > 0) {
            }
            ::_exit(0);
        }
        while (stays && ::read(fd, &byte, 1) > 0) {
        }
        ::_exit(0);
    }
    UniqueFd connection(::accept4(listener.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    EXPECT_TRUE(*pid > 0 && connection.valid()) << std::strerror(errno);
    return connection;
}

TEST(PeerToken, NamesTheUserAndTheGroupOfThePeerApart) {
    if (::getuid() != 0) {
        GTEST_SKIP() << "a peer of another user and group needs root";
    }
    constexpr uid_t kUser = 65534;
    constexpr gid_t kGroup = 65533;
    const Listener listener = listenAnywhere();
    pid_t pid = -1;
    UniqueFd connection = acceptPeer(listener, true, &pid, [] {
        return ::setgroups(0, nullptr) == 0 && ::setgid(kGroup) == 0 && ::setuid(kUser) == 0;
    });
    ASSERT_TRUE(connection.valid());

    const VerificationCachesRef caches = makeVerificationCaches();
    AuditToken token{};
    socklen_t length = sizeof(token);
    EXPECT_EQ(getPeerToken(connection.get(), token.data(), &length, caches.get()), 0)
        << std::strerror(errno);
    EXPECT_EQ(token[1], kUser);
    EXPECT_EQ(token[2], kGroup);
    EXPECT_EQ(token[5], static_cast<std::uint32_t>(pid));
    connection.reset();
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

struct LifeCase {
    const char* name;
    bool stays;             // the peer is alive when its token is asked for
    bool pidReused;         // once it is gone, another process gets its pid
    bool childKeepsSocket;  // a child of the peer still holds the connection
};

// A connected socket always has a token, but only a live peer's names a process instance:
// a gone one's start time is kGoneStartTime, which no lookup matches.
TEST(PeerToken, NamesAnInstanceOnlyWhileTheProcessThatConnectedLives) {
    if (::getuid() != 0) {
        GTEST_SKIP() << "a pid namespace of its own needs root";
    }
    const std::vector<LifeCase> cases = {
        {"alive", true, false, false},
        {"gone, its pid free", false, false, false},
        {"gone, its pid taken by another process", false, true, false},
        // The pid then names a live process with a start time of its own, and the connection
        // is still held: only the connection's own reference to the peer (its pidfd) tells
        // that the process behind the pid is not the one.
        {"gone, its pid taken, its connection held by its child", false, true, true},
    };
    for (const LifeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto inNamespace = [&c] {
            const Listener listener = listenAnywhere();
            pid_t pid = -1;
            UniqueFd connection = acceptPeer(
                listener, c.stays, &pid, [] { return true; }, c.childKeepsSocket);
            ASSERT_TRUE(connection.valid());
            std::optional<std::uint64_t> startTime;
            if (c.stays) {
                const UniqueFd procDir(::open(("/proc/" + std::to_string(pid)).c_str(),
                                              O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                startTime = readStartTime(procDir.get(), pid).value;
                ASSERT_TRUE(startTime);
            } else {
                ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
            }
            pid_t successor = -1;
            if (c.pidReused) {
                successor = quillfen::testing::forkWithPid(pid, [] { ::pause(); });
                ASSERT_EQ(successor, pid);
            }

            const VerificationCachesRef caches = makeVerificationCaches();
            AuditToken token{};
            socklen_t length = sizeof(token);
            ASSERT_EQ(getPeerToken(connection.get(), token.data(), &length, caches.get()), 0)
                << std::strerror(errno);
            EXPECT_EQ(token[5], static_cast<std::uint32_t>(pid));
            const std::uint64_t named = (static_cast<std::uint64_t>(token[6]) << 32) | token[7];
            EXPECT_EQ(named, startTime.value_or(kGoneStartTime));
            if (successor > 0) {
                ::kill(successor, SIGKILL);
                ::waitpid(successor, nullptr, 0);
            }
            connection.reset();
            if (c.stays) {
                ::waitpid(pid, nullptr, 0);
            }
        };
        EXPECT_TRUE(quillfen::testing::runInPidNamespace(inNamespace));
    }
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
