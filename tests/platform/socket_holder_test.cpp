// The peer socket's inode, the fdinfo reader and the descriptor-table scan, on this process's
// own sockets and on a child that holds them or not.
#include "platform/linux/socket_holder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "descriptor_pairs.h"
#include "support/test_files.h"
#include "util/unique_fd.h"

namespace quillfen::platform {
namespace {

using quillfen::testing::DescriptorPair;
using quillfen::testing::TempDir;

std::uint32_t inodeOf(int fd) {
    struct stat st {};
    EXPECT_EQ(::fstat(fd, &st), 0);
    return static_cast<std::uint32_t>(st.st_ino);
}

// The process as the check holds it: its pid and its /proc directory, nothing read yet.
ProcessRef processRefOf(pid_t pid) {
    ProcessRef process;
    process.pid = pid;
    const std::string path = "/proc/" + std::to_string(pid);
    process.procDir.reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return process;
}

TEST(PeerSocketInode, NamesTheOtherEndUntilItIsClosed) {
    DescriptorPair pair = quillfen::testing::makeSocketPair();
    EXPECT_EQ(peerSocketInode(pair.a.get()).value, inodeOf(pair.b.get()));
    EXPECT_EQ(peerSocketInode(pair.b.get()).value, inodeOf(pair.a.get()));
    pair.b.reset();
    EXPECT_EQ(peerSocketInode(pair.a.get()).value, 0u);
}

// Through a kept socket: each answer is its own query's, a reply left unread by an earlier
// query is passed over, and a kept socket that no longer works is made again.
TEST(PeerSocketInode, AKeptSocketAnswersEachQueryAndIsMadeAgainWhenItFails) {
    DescriptorPair first = quillfen::testing::makeSocketPair();
    DescriptorPair second = quillfen::testing::makeSocketPair();
    SocketDiagnostics held;
    ASSERT_EQ(openSocketDiagnostics(&held.socket), 0);
    ASSERT_TRUE(held.socket.valid());
    EXPECT_EQ(peerSocketInode(first.a.get(), &held).value, inodeOf(first.b.get()));
    EXPECT_EQ(peerSocketInode(second.a.get(), &held).value, inodeOf(second.b.get()));

    // A query whose reply nobody read, made before the peer closed its end: the next query
    // gets its own answer, not that stale one.
    {
        struct {
            nlmsghdr header;
            unix_diag_req body;
        } stale{};
        stale.header.nlmsg_len = sizeof(stale);
        stale.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        stale.header.nlmsg_flags = NLM_F_REQUEST;
        stale.header.nlmsg_seq = held.sequence + 1;
        stale.body.sdiag_family = AF_UNIX;
        stale.body.udiag_states = ~0u;
        stale.body.udiag_ino = inodeOf(first.a.get());
        stale.body.udiag_show = UDIAG_SHOW_PEER;
        stale.body.udiag_cookie[0] = ~0u;
        stale.body.udiag_cookie[1] = ~0u;
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        ASSERT_EQ(::sendto(held.socket.get(), &stale, sizeof(stale), 0,
                           reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)),
                  static_cast<ssize_t>(sizeof(stale)));
        ++held.sequence;
    }
    first.b.reset();
    EXPECT_EQ(peerSocketInode(first.a.get(), &held).value, 0u);

    // Something that is no diagnostics socket in its place: made again, and answered.
    held.socket.reset(::dup(second.a.get()));
    EXPECT_EQ(peerSocketInode(second.a.get(), &held).value, inodeOf(second.b.get()));
    EXPECT_EQ(peerSocketInode(second.b.get(), &held).value, inodeOf(second.a.get()));
}

TEST(PeerSocketInode, FailsOnWhatIsNoConnectedUnixSocket) {
    const DescriptorPair pipe = quillfen::testing::makePipe();
    ASSERT_TRUE(pipe.a.valid());
    const std::vector<quillfen::testing::ErrnoCase> cases = {
        {"closed descriptor", 1000, EBADF},
        {"pipe", pipe.a.get(), ENOTSOCK},
    };
    const int before = quillfen::testing::countOpenDescriptors();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ErrnoOr<std::uint32_t> peer = peerSocketInode(c.fd);
        EXPECT_FALSE(peer.value);
        EXPECT_EQ(peer.error, c.error) << std::strerror(peer.error);
    }
    // An unconnected socket has no peer: the kernel knows it, and names none.
    UniqueFd unconnected(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(peerSocketInode(unconnected.get()).value, 0u);
    unconnected.reset();
    EXPECT_EQ(quillfen::testing::countOpenDescriptors(), before);
}

TEST(DescriptorInfo, ReadsFlagsAndInodeAndRefusesAnythingElse) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<DescriptorInfo> info;
    };
    const std::vector<Case> cases = {
        {"socket, close-on-exec", "pos:\t0\nflags:\t02000002\nmnt_id:\t8\nino:\t4242\n",
         DescriptorInfo{02000002, 4242}},
        {"socket, inherited", "pos:\t0\nflags:\t02\nmnt_id:\t8\nino:\t4242\n",
         DescriptorInfo{02, 4242}},
        {"no final line feed", "flags:\t0100000\nino:\t7", DescriptorInfo{0100000, 7}},
        {"spaces for tabs", "flags:   02000000\nino: 9\n", DescriptorInfo{02000000, 9}},
        {"more lines after", "flags:\t0\nino:\t1\neventfd-count: 0\n", DescriptorInfo{0, 1}},
        {"flags missing", "pos:\t0\nmnt_id:\t8\nino:\t4242\n", std::nullopt},
        {"inode missing (kernel before 5.14)", "pos:\t0\nflags:\t02000002\nmnt_id:\t8\n",
         std::nullopt},
        {"flags twice", "flags:\t02000002\nflags:\t02\nino:\t1\n", std::nullopt},
        {"inode twice", "flags:\t02\nino:\t1\nino:\t2\n", std::nullopt},
        {"flags not octal", "flags:\t0800\nino:\t1\n", std::nullopt},
        {"flags negative", "flags:\t-1\nino:\t1\n", std::nullopt},
        {"flags empty", "flags:\t\nino:\t1\n", std::nullopt},
        {"flags with trailing text", "flags:\t02 x\nino:\t1\n", std::nullopt},
        {"flags past 32 bits", "flags:\t077777777777\nino:\t1\n", std::nullopt},
        {"inode in hex", "flags:\t02\nino:\t0x10\n", std::nullopt},
        {"inode past 64 bits", "flags:\t02\nino:\t18446744073709551616\n", std::nullopt},
        {"key inside a line", "xflags:\t02\nino:\t1\n", std::nullopt},
        {"carriage return", "flags:\t02\r\nino:\t1\n", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<DescriptorInfo> info = parseDescriptorInfo(c.text);
        ASSERT_EQ(info.has_value(), c.info.has_value());
        if (info) {
            EXPECT_EQ(info->flags, c.info->flags);
            EXPECT_EQ(info->inode, c.info->inode);
        }
    }
}

TEST(DescriptorInfo, ReadsWhatTheKernelWrites) {
    DescriptorPair pair = quillfen::testing::makeSocketPair();
    const std::string path = "/proc/self/fdinfo/" + std::to_string(pair.a.get());
    const std::optional<std::string> text = quillfen::testing::readFile(path);
    ASSERT_TRUE(text);
    const std::optional<DescriptorInfo> info = parseDescriptorInfo(*text);
    ASSERT_TRUE(info) << *text;
    EXPECT_NE(info->flags & O_CLOEXEC, 0u);
    EXPECT_EQ(info->inode, inodeOf(pair.a.get()));
}

TEST(HoldsSocket, JudgesHowThisProcessHoldsIt) {
    DescriptorPair pair = quillfen::testing::makeSocketPair();
    DescriptorPair other = quillfen::testing::makeSocketPair();
    const std::uint32_t held = inodeOf(pair.b.get());
    const std::uint32_t dropped = inodeOf(other.b.get());
    other.b.reset();
    // One reference throughout, as the daemon keeps its peer's: each case reads the table and
    // the fdinfo again, from their start, through the descriptors it holds from here on.
    ProcessRef self = processRefOf(::getpid());
    ASSERT_TRUE(self.procDir.valid());
    self.keepsFiles = true;
    ASSERT_EQ(checkHoldsSocket(&self, held, 4096), kStatusSuccess);
    ASSERT_TRUE(self.descriptors.valid());
    ASSERT_TRUE(self.descriptorInfo.valid());
    const std::size_t table = static_cast<std::size_t>(quillfen::testing::countOpenDescriptors());

    struct Case {
        const char* name;
        std::function<UniqueFd()> arrange;  // an extra descriptor for the case, or none
        std::uint32_t inode;
        std::size_t bound;
        OSStatus status;
    };
    const std::vector<Case> cases = {
        {"held close-on-exec", [] { return UniqueFd(); }, held, 4096, kStatusSuccess},
        {"also held through an inherited duplicate",
         [&] { return UniqueFd(::fcntl(pair.b.get(), F_DUPFD, 0)); }, held, 4096,
         kStatusGuestInvalid},
        {"also held through a close-on-exec duplicate",
         [&] { return UniqueFd(::fcntl(pair.b.get(), F_DUPFD_CLOEXEC, 0)); }, held, 4096,
         kStatusSuccess},
        {"a socket it no longer holds", [] { return UniqueFd(); }, dropped, 4096,
         kStatusNoSuchCode},
        {"no socket (the peer end closed)", [] { return UniqueFd(); }, 0, 4096, kStatusNoSuchCode},
        {"table within the bound", [] { return UniqueFd(); }, held, table + 2, kStatusSuccess},
        {"table past the bound", [] { return UniqueFd(); }, held, 3, kStatusTooBig},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const UniqueFd extra = c.arrange();
        const int before = quillfen::testing::countOpenDescriptors();
        EXPECT_EQ(checkHoldsSocket(&self, c.inode, c.bound), c.status);
        EXPECT_EQ(quillfen::testing::countOpenDescriptors(), before);
    }
}

// A table longer than one read of its directory is listed to its end: a descriptor that
// crossed an exec, numbered past the first read's entries, still refuses.
TEST(HoldsSocket, ListsATableLongerThanOneRead) {
    constexpr int kFiller = 1500;  // more entries than one 32 KiB read holds
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlimit saved = limit;
    if (limit.rlim_cur < 2 * kFiller) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 2 * kFiller);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    DescriptorPair pair = quillfen::testing::makeSocketPair();
    std::vector<UniqueFd> filler;
    for (int i = 0; i < kFiller; ++i) {
        filler.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(filler.back().valid());
    }
    ProcessRef self = processRefOf(::getpid());
    ASSERT_TRUE(self.procDir.valid());
    self.keepsFiles = true;
    const std::uint32_t inode = inodeOf(pair.b.get());
    EXPECT_EQ(checkHoldsSocket(&self, inode, 4 * kFiller), kStatusSuccess);
    {
        const UniqueFd inherited(::fcntl(pair.b.get(), F_DUPFD, 0));
        ASSERT_GT(inherited.get(), kFiller);
        EXPECT_EQ(checkHoldsSocket(&self, inode, 4 * kFiller), kStatusGuestInvalid);
    }
    filler.clear();
    self = ProcessRef{};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}

// Between reading a descriptor's link and its fdinfo, the caller may close that number and
// open another file under it: only an fdinfo that names the socket too counts. A fake
// /proc/<pid> whose descriptor 3 links to the socket shows what each read found.
TEST(HoldsSocket, CountsADescriptorOnlyWhenItsFdinfoNamesTheSocketToo) {
    constexpr pid_t kPid = 4242;  // as its task directory below names it
    constexpr std::uint32_t kSocket = 777;
    struct Case {
        const char* name;
        std::optional<std::string> fdinfo;  // nothing: closed before its fdinfo was read
        OSStatus status;
    };
    const std::vector<Case> cases = {
        {"the socket, close-on-exec", "flags:\t02000002\nino:\t777\n", kStatusSuccess},
        {"the number reused by another close-on-exec file", "flags:\t02000002\nino:\t778\n",
         kStatusNoSuchCode},
        {"the number reused by an inherited file", "flags:\t02\nino:\t778\n", kStatusNoSuchCode},
        {"closed since", std::nullopt, kStatusNoSuchCode},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // Its task directory lists the leader alone: no thread has a table of its own.
        for (const char* sub : {"fd", "fdinfo", "task", "task/4242"}) {
            ASSERT_EQ(::mkdir(dir.file(sub).c_str(), 0755), 0) << sub;
        }
        ASSERT_EQ(::symlink("socket:[777]", dir.file("fd/3").c_str()), 0);
        ASSERT_TRUE(!c.fdinfo || quillfen::testing::writeFile(dir.file("fdinfo/3"), *c.fdinfo));
        ProcessRef fake;
        fake.pid = kPid;
        fake.procDir.reset(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(fake.procDir.valid());
        EXPECT_EQ(checkHoldsSocket(&fake, kSocket, 4096), c.status);
    }
}

TEST(HoldsSocket, RefusesAProcessThatDroppedItOrIsGone) {
    DescriptorPair pair = quillfen::testing::makeSocketPair();
    const std::uint32_t inode = inodeOf(pair.b.get());
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // The child's copy goes; what the parent holds does not count for it.
        ::close(pair.b.get());
        [[maybe_unused]] ssize_t ignored = ::write(ready[1], "x", 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ProcessRef process = processRefOf(child);
    ASSERT_TRUE(process.procDir.valid());
    EXPECT_EQ(checkHoldsSocket(&process, inode, 4096), kStatusNoSuchCode);
    // Its own table, shared with nobody: a forked child still holding it would pass.
    EXPECT_EQ(checkHoldsSocket(&process, inodeOf(pair.a.get()), 4096), kStatusSuccess);

    // Gone: what is held of it says so.
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(checkHoldsSocket(&process, inodeOf(pair.a.get()), 4096), kStatusNoSuchCode);
}

// A thread with a descriptor table of its own (unshare(CLONE_FILES)) holds what it opens
// there alone: its table is scanned too, and counts within the one bound. The reference keeps
// its task directory, as the daemon's kept peer does, listed once before any such thread
// starts: each check must list the threads there are at its own read.
TEST(HoldsSocket, ScansTheTableOfAThreadThatHasItsOwn) {
    ProcessRef self = processRefOf(::getpid());
    ASSERT_TRUE(self.procDir.valid());
    self.keepsFiles = true;
    const DescriptorPair own = quillfen::testing::makeSocketPair();
    ASSERT_EQ(checkHoldsSocket(&self, inodeOf(own.b.get()), 4096), kStatusSuccess);
    ASSERT_TRUE(self.threads.valid());
    struct Case {
        const char* name;
        bool closeOnExec;
        std::size_t bound;
        OSStatus status;
    };
    const std::vector<Case> cases = {
        {"held close-on-exec in the thread's own table", true, 4096, kStatusSuccess},
        {"held there through an inherited descriptor", false, 4096, kStatusGuestInvalid},
        {"both tables together past the bound", true,
         static_cast<std::size_t>(quillfen::testing::countOpenDescriptors()) + 1, kStatusTooBig},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint32_t inode = 0;
        std::atomic<bool> ready{false};
        std::atomic<bool> done{false};
        std::thread holder([&] {
            if (::unshare(CLONE_FILES) != 0) {
                ready = true;
                return;
            }
            int pair[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM | (c.closeOnExec ? SOCK_CLOEXEC : 0), 0, pair) ==
                0) {
                inode = inodeOf(pair[1]);
            }
            ready = true;
            while (!done) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            ::close(pair[0]);
            ::close(pair[1]);
        });
        while (!ready) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const OSStatus status =
            inode == 0 ? kStatusSuccess : checkHoldsSocket(&self, inode, c.bound);
        done = true;
        holder.join();
        ASSERT_NE(inode, 0u) << "unshare(CLONE_FILES) or socketpair failed in the thread";
        EXPECT_EQ(status, c.status);
    }
}

}  // namespace
}  // namespace quillfen::platform
