// What the real daemon keeps between caller checks must never outlive the truth: a client
// served once and then changed, by any way of changing a file, is refused at the next
// connection, wherever the file lies; and whoever writes a remembered file is not held up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "platform/linux/caches/block_device_rule.h"
#include "support/client_process.h"
#include "support/daemon_process.h"
#include "support/fault_support.h"
#include "support/signed_client.h"
#include "support/test_files.h"

namespace quillfen {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kModifiedRefusal = "signature non conforme, OSStatus -67061";

// A path both as the daemon and its clients see it and as this process reaches it.
struct Place {
    std::string inside;
    std::string outside;
};

Place placeIn(const Daemon& daemon, const std::string& inside) {
    return {inside, "/proc/" + std::to_string(daemon.pid) + "/root" + inside};
}

// One byte of the signed client that modifySignedClient changes, and its new value.
struct Flip {
    off_t offset = -1;
    char byte = 0;
};

Flip flipOf(const std::string& path) {
    const std::string copy = path + ".probe";
    std::error_code error;
    std::filesystem::copy_file(path, copy, error);
    Flip flip;
    const std::optional<std::string> before = readFile(path);
    if (!error && before && modifySignedClient(copy)) {
        const std::optional<std::string> after = readFile(copy);
        for (std::size_t i = 0; after && i < after->size() && i < before->size(); ++i) {
            if ((*after)[i] != (*before)[i]) {
                flip = {static_cast<off_t>(i), (*after)[i]};
                break;
            }
        }
    }
    ::unlink(copy.c_str());
    return flip;
}

// A modified copy of the client beside it: the same signature block, other signed bytes,
// installed as the client is, so that only its bytes tell it from the client it replaces.
std::optional<std::string> modifiedSibling(const std::string& path) {
    const std::string sibling = path + ".other";
    if (installProtectedCopy(path, sibling, std::nullopt) || !modifySignedClient(sibling)) {
        return std::nullopt;
    }
    return sibling;
}

bool writeThroughOpen(const std::string& path) {
    const Flip flip = flipOf(path);
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    return flip.offset >= 0 && fd.valid() && ::pwrite(fd.get(), &flip.byte, 1, flip.offset) == 1;
}

bool writeThroughSharedMapping(const std::string& path) {
    const Flip flip = flipOf(path);
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    struct stat st {};
    if (flip.offset < 0 || !fd.valid() || ::fstat(fd.get(), &st) != 0) {
        return false;
    }
    void* map = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ | PROT_WRITE,
                       MAP_SHARED, fd.get(), 0);
    if (map == MAP_FAILED) {
        return false;
    }
    // The descriptor goes first: the write comes through the mapping alone.
    fd.reset();
    static_cast<char*>(map)[flip.offset] = flip.byte;
    return ::munmap(map, static_cast<std::size_t>(st.st_size)) == 0;
}

bool copyOver(const std::string& path) {
    const std::optional<std::string> other = modifiedSibling(path);
    return other && std::system(("cp " + *other + " " + path).c_str()) == 0;
}

bool renameOver(const std::string& path) {
    const std::optional<std::string> other = modifiedSibling(path);
    return other && ::rename(other->c_str(), path.c_str()) == 0;
}

bool hardLinkOver(const std::string& path) {
    const std::optional<std::string> other = modifiedSibling(path);
    return other && ::unlink(path.c_str()) == 0 && ::link(other->c_str(), path.c_str()) == 0;
}

struct Change {
    const char* name;
    std::function<bool(const std::string& path)> apply;
};

const Change kChanges[] = {
    {"OpenForWriting", writeThroughOpen},
    {"TruncateAndRewrite", modifySignedClient},
    {"SharedWritableMapping", writeThroughSharedMapping},
    {"CopyOver", copyOver},
    {"RenameOver", renameOver},
    {"HardLinkToAnotherCopy", hardLinkOver},
};

// Where the client lies: the daemon's private /run (tmpfs), or a directory on the root
// file system's own device.
enum class Where { Tmpfs, RootFileSystem };

struct CacheCase {
    Change change;
    Where where;
};

void PrintTo(const CacheCase& c, std::ostream* out) {
    *out << c.change.name << (c.where == Where::Tmpfs ? "OnTmpfs" : "OnRootFileSystem");
}

std::vector<CacheCase> cacheCases() {
    std::vector<CacheCase> cases;
    for (const Change& change : kChanges) {
        cases.push_back({change, Where::Tmpfs});
        cases.push_back({change, Where::RootFileSystem});
    }
    return cases;
}

// A directory on the root file system (/var/tmp, which /tmp may not be), removed at the end.
struct RootFsDir {
    std::string path;
    RootFsDir() {
        char name[] = "/var/tmp/quillfen-cache-test.XXXXXX";
        if (::mkdtemp(name) != nullptr) {
            path = name;
        }
    }
    ~RootFsDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

bool onRootDevice(const std::string& path) {
    struct stat root {};
    struct stat file {};
    return ::stat("/", &root) == 0 && ::stat(path.c_str(), &file) == 0 &&
           root.st_dev == file.st_dev;
}

// Whether the daemon may keep the digest of that file: the tests below check that it does
// where it may, so that a refusal proves the kept digest was dropped, not never kept.
bool mayKeepDigest(const std::string& outside) {
    UniqueFd fd(::open(outside.c_str(), O_RDONLY | O_CLOEXEC));
    return fd.valid() && platform::isLeaseGuardedFileSystem(fd.get());
}

// Runs the client once: served, or refused with the modified-signature line.
void expectServed(Daemon& daemon, const std::string& inside) {
    const ClientResult result = runClient(daemon, inside, {"PING"});
    EXPECT_EQ(result.out, "PONG uid=0\n") << result.err << currentLog(daemon);
}

void expectRefusedAsModified(Daemon& daemon, const std::string& inside) {
    Client client = startClient(daemon, inside, {"PING"});
    const pid_t pid = client.pid;
    const ClientResult result = finishClient(client);
    EXPECT_EQ(result.out, "ERROR unauthorized\n") << result.err;
    EXPECT_TRUE(waitForLog(daemon, "QuillfenHelper: appelant refusé (pid " + std::to_string(pid) +
                                       ") : " + std::string(kModifiedRefusal) + "\n"))
        << currentLog(daemon);
}

class ChangedClient : public ::testing::TestWithParam<CacheCase> {};

TEST_P(ChangedClient, IsRefusedAtTheNextConnectionAndItsWriterNotHeldUp) {
    const CacheCase& c = GetParam();
    Daemon daemon = startDaemon();
    ASSERT_GT(daemon.pid, 0);
    RootFsDir rootDir;
    Place client;
    if (c.where == Where::Tmpfs) {
        const std::optional<std::string> inside = installSignedCopy(daemon, kUnsignedClient);
        ASSERT_TRUE(inside);
        client = placeIn(daemon, *inside);
    } else {
        ASSERT_FALSE(rootDir.path.empty());
        if (!onRootDevice(rootDir.path)) {
            GTEST_SKIP() << "/var/tmp is not on the root file system here";
        }
        client = {rootDir.path + "/quillfen", rootDir.path + "/quillfen"};
        ASSERT_EQ(installProtectedCopy(kUnsignedClient, client.outside), std::nullopt);
    }

    expectServed(daemon, client.inside);
    if (c.where == Where::Tmpfs) {
        ASSERT_TRUE(mayKeepDigest(client.outside));
    }
    if (mayKeepDigest(client.outside)) {
        EXPECT_EQ(countLeasedDescriptors(daemon.pid), 1) << "the digest was not kept";
    }
    // Served again from what was kept: the cache is in use before the change.
    expectServed(daemon, client.inside);

    // Generous: an unreleased lease would hold an open for writing for the kernel's break
    // time (45 s by default).
    const auto start = Clock::now();
    ASSERT_TRUE(c.change.apply(client.outside));
    EXPECT_LT(Clock::now() - start, Seconds(1));

    expectRefusedAsModified(daemon, client.inside);
    // And once more, now that the refusal could have been remembered wrongly.
    expectRefusedAsModified(daemon, client.inside);
}

INSTANTIATE_TEST_SUITE_P(Changes, ChangedClient, ::testing::ValuesIn(cacheCases()),
                         [](const ::testing::TestParamInfo<CacheCase>& info) {
                             std::ostringstream name;
                             PrintTo(info.param, &name);
                             return name.str();
                         });

// A client whose digest is kept is not asked for a tracer before its (skipped) hashing: the
// look after everything else must refuse it all the same, and a kept digest must not make
// a traced instance of the same file pass.
TEST(VerificationCache, KeptClientThatIsTracedIsRefused) {
    Daemon daemon = startDaemon();
    ASSERT_GT(daemon.pid, 0);
    const std::optional<std::string> inside = installSignedCopy(daemon, kUnsignedClient);
    ASSERT_TRUE(inside);
    const Place client = placeIn(daemon, *inside);
    expectServed(daemon, client.inside);
    ASSERT_TRUE(mayKeepDigest(client.outside));
    ASSERT_EQ(countLeasedDescriptors(daemon.pid), 1) << "the digest was not kept";

    for (int round = 0; round < 2; ++round) {
        Client traced =
            startClient(daemon, client.inside, {"PING"}, {.traced = true, .runAs = std::nullopt});
        const pid_t pid = traced.pid;
        const ClientResult result = finishClient(traced);
        EXPECT_EQ(result.out, "ERROR unauthorized\n") << result.err;
        EXPECT_TRUE(waitForLog(daemon, "QuillfenHelper: appelant refusé (pid " +
                                           std::to_string(pid) +
                                           ") : signature non conforme, OSStatus -67063\n"))
            << currentLog(daemon);
    }
    // The digest is still kept, and the untraced client still served.
    EXPECT_EQ(countLeasedDescriptors(daemon.pid), 1);
    expectServed(daemon, client.inside);
}

// A loop device serves a file: whoever may write that file changes the file system's bytes
// without opening any file of it, and no lease sees that.
TEST(VerificationCache, ClientOnLoopDeviceChangedThroughItsBackingFileIsRefused) {
    if (::getuid() != 0 || std::system("command -v mkfs.ext4 >/dev/null && "
                                       "command -v mount >/dev/null") != 0) {
        GTEST_SKIP() << "needs root, mkfs.ext4 and mount";
    }
    Daemon daemon = startDaemon();
    ASSERT_GT(daemon.pid, 0);
    const DaemonNamespace ns = holdNamespace(daemon);
    TempDir dir;
    const std::string image = dir.file("fs.img");
    ASSERT_EQ(std::system(("truncate -s 64M " + image + " && mkfs.ext4 -q -F " + image).c_str()),
              0);
    // An ordinary user's file.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(image.c_str(), 0666), 0);
    const std::string mountPoint = "/run/loopfs";
    ASSERT_EQ(
        runInNamespace(ns,
                       [&] {
                           return std::system(("mkdir -p " + mountPoint + " && mount -o loop " +
                                               image + " " + mountPoint)
                                                  .c_str()) == 0
                                      ? 0
                                      : 1;
                       }),
        0);
    const Place client = placeIn(daemon, mountPoint + "/quillfen");
    ASSERT_EQ(installProtectedCopy(kUnsignedClient, client.outside), std::nullopt);
    ::sync();
    // Not admitted; the daemon's refusal below shows it end to end.
    EXPECT_FALSE(mayKeepDigest(client.outside));

    expectServed(daemon, client.inside);
    expectServed(daemon, client.inside);

    // The byte that modifySignedClient would change, written where the file system keeps
    // it in the image (FIBMAP): through the backing file only. A search of the image for
    // the bytes around it can find the freed blocks of the copy made before the signing.
    const Flip flip = flipOf(client.outside);
    const std::optional<std::string> bytes = readFile(client.outside);
    ASSERT_TRUE(bytes && flip.offset >= 0);
    off_t at = -1;
    {
        UniqueFd file(::open(client.outside.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(file.valid());
        int blockSize = 0;
        ASSERT_EQ(::ioctl(file.get(), FIGETBSZ, &blockSize), 0);
        ASSERT_GT(blockSize, 0);
        int block = static_cast<int>(flip.offset / blockSize);
        ASSERT_EQ(::ioctl(file.get(), FIBMAP, &block), 0);
        ASSERT_GT(block, 0);
        at = static_cast<off_t>(block) * blockSize + flip.offset % blockSize;
    }
    const std::optional<std::string> imageBytes = readFile(image);
    ASSERT_TRUE(imageBytes && static_cast<std::size_t>(at) < imageBytes->size());
    ASSERT_EQ((*imageBytes)[static_cast<std::size_t>(at)],
              (*bytes)[static_cast<std::size_t>(flip.offset)]);
    {
        UniqueFd fd(::open(image.c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_TRUE(fd.valid());
        ASSERT_EQ(::pwrite(fd.get(), &flip.byte, 1, at), 1);
        ASSERT_EQ(::fsync(fd.get()), 0);
    }
    {
        UniqueFd dropCaches(::open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC));
        ASSERT_TRUE(dropCaches.valid());
        ASSERT_EQ(::write(dropCaches.get(), "3\n", 2), 2);
    }
    // The file system now reads the changed byte: what a reused digest would miss.
    const std::optional<std::string> changed = readFile(client.outside);
    ASSERT_TRUE(changed);
    ASSERT_EQ((*changed)[static_cast<std::size_t>(flip.offset)], flip.byte);

    expectRefusedAsModified(daemon, client.inside);
    EXPECT_EQ(
        runInNamespace(
            ns, [&] { return std::system(("umount -l " + mountPoint).c_str()) == 0 ? 0 : 1; }),
        0);
}

// A lease break interrupts whatever the daemon is doing; a request being read meanwhile
// must still be read whole.
TEST(VerificationCache, LeaseBreakDuringARequestReadLosesNothing) {
    Daemon daemon = startDaemon();
    ASSERT_GT(daemon.pid, 0);
    const std::optional<std::string> first = installSignedCopy(daemon, kUnsignedClient, "first");
    const std::optional<std::string> second = installSignedCopy(daemon, kUnsignedClient, "second");
    ASSERT_TRUE(first && second);
    expectServed(daemon, *first);
    ASSERT_EQ(countLeasedDescriptors(daemon.pid), 1);

    // Checked and waiting for its line: the daemon is blocked in the poll of the read (its
    // accept loop blocks in accept4, and the check in neither). While the check runs, the
    // count passes through two before the second digest is kept, so only the poll says the
    // check is over.
    Client waiting = startClient(daemon, *second, {"--relay"});
    ASSERT_TRUE(waitUntilConnected(waiting.pid));
    ASSERT_TRUE(waitUntilBlockedIn(daemon.pid, SYS_poll));
    ASSERT_EQ(countLeasedDescriptors(daemon.pid), 2);

    const auto start = Clock::now();
    UniqueFd writer(::open(placeIn(daemon, *first).outside.c_str(), O_WRONLY | O_CLOEXEC));
    EXPECT_LT(Clock::now() - start, Seconds(1));
    ASSERT_TRUE(writer.valid());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    ASSERT_EQ(writeAll(waiting.in.get(), "PING\n"), 0);
    const ClientResult result = finishClient(waiting);
    EXPECT_EQ(result.out, "PONG uid=0\n") << result.err << currentLog(daemon);
}

TEST(VerificationCache, ToolsNeverInheritTheKeptDescriptors) {
    Daemon daemon = startDaemon();
    ASSERT_GT(daemon.pid, 0);
    const std::optional<std::string> client = installSignedCopy(daemon, kUnsignedClient);
    ASSERT_TRUE(client);
    expectServed(daemon, *client);
    ASSERT_EQ(countLeasedDescriptors(daemon.pid), 1);
    const ClientResult probe = runClient(
        daemon, *client, {"exec", "--", std::string(QUILLFEN_BIN_DIR) + "/test-fd-probe"});
    EXPECT_EQ(probe.exitStatus, 0) << probe.err;
    EXPECT_EQ(probe.out, "") << "descriptors above 2 in the tool";
    EXPECT_EQ(countLeasedDescriptors(daemon.pid), 1);
}

}  // namespace
}  // namespace quillfen
