// What the daemon keeps of a caller's files between connections must not pin a user's
// memory: a library on a tmpfs that a user mounted in a namespace of its own is not held
// once the connection that mapped it is over.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/client_process.h"
#include "support/daemon_process.h"
#include "support/test_files.h"
#include "support/user_tmpfs.h"

namespace quillfen {
namespace {

using namespace testing;

constexpr const char* kCodeMappingClient = QUILLFEN_CODE_MAPPING_CLIENT;
constexpr const char* kPreloadLibrary = QUILLFEN_PRELOAD_LIBRARY;
constexpr uid_t kNobody = 65534;

// Starts `binary kind` as `uid` in the daemon's namespace with `file` as its descriptor 3,
// the way a process hands an open library to a program it runs.
Client startWithDescriptor(const Daemon& daemon, const std::string& binary, const char* kind,
                           uid_t uid, int file) {
    Client client;
    const DaemonNamespace ns = openNamespace(daemon.pid);
    int out[2];
    if (!ns.mount.valid() || ::pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "cannot prepare a client: " << std::strerror(errno);
        return client;
    }
    std::vector<std::string> words{binary, kind};
    std::vector<char*> argv = argvOf(words);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Async-signal-safe calls only until exec.
        if (!joinNamespace(ns) || ::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 ||
            ::setuid(uid) != 0 || ::dup2(out[1], STDOUT_FILENO) < 0 ||
            ::dup2(out[1], STDERR_FILENO) < 0 ||
            (file == 3 ? ::fcntl(3, F_SETFD, 0) : ::dup2(file, 3)) < 0) {
            ::_exit(126);
        }
        ::close_range(4, ~0U, 0);
        char* const envp[] = {nullptr};
        ::execve(argv[0], argv.data(), envp);
        ::_exit(127);
    }
    ::close(out[1]);
    client.out.reset(out[0]);
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return client;
    }
    client.pid = pid;
    return client;
}

// The descriptors of the process whose file lies on the device.
std::vector<std::string> descriptorsOnDevice(pid_t pid, dev_t device) {
    std::vector<std::string> found;
    std::error_code error;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        struct stat st {};
        if (::stat(entry.path().c_str(), &st) == 0 && st.st_dev == device) {
            std::error_code ignored;
            found.push_back(entry.path().filename().string() + " -> " +
                            std::filesystem::read_symlink(entry.path(), ignored).string());
        }
    }
    return found;
}

TEST(KeptDigest, NoDescriptorOfTheDaemonHoldsAUsersTmpfsAfterItsConnection) {
    Daemon daemon = startDaemon();
    ASSERT_GT(daemon.pid, 0);
    TempDir dir;
    const std::string client = dir.file("quillfen");
    if (const auto failure = installProtectedCopy(kCodeMappingClient, client)) {
        FAIL() << *failure;
    }
    // A library the team signed, so that the daemon hashes it and serves the client.
    const std::string library = dir.file("libsigned.so");
    if (const auto failure = signCopy(kPreloadLibrary, library)) {
        FAIL() << *failure;
    }
    const std::string mountPoint = dir.file("mnt");
    ASSERT_EQ(::mkdir(mountPoint.c_str(), 0755), 0);
    ASSERT_EQ(::chown(mountPoint.c_str(), kNobody, kNobody), 0);
    // A small filler: what it stands for is any amount of the user's memory.
    UserTmpfsFile onTmpfs = openOnUserTmpfs(kNobody, mountPoint, library, "libsigned.so", 1 << 20);
    ASSERT_TRUE(onTmpfs.file.valid()) << onTmpfs.failure;
    struct stat st {};
    ASSERT_EQ(::fstat(onTmpfs.file.get(), &st), 0);

    Client mapper =
        startWithDescriptor(daemon, client, "inherited-descriptor", kNobody, onTmpfs.file.get());
    // From now on only the client (and whatever the daemon keeps) holds the tmpfs.
    onTmpfs.file.reset();
    const ClientResult result = finishClient(mapper);
    EXPECT_EQ(result.out, "PONG uid=0\n") << callerCheckLines(currentLog(daemon));

    // The daemon closes its descriptors of a connection a moment after the reply.
    std::vector<std::string> held = descriptorsOnDevice(daemon.pid, st.st_dev);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!held.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        held = descriptorsOnDevice(daemon.pid, st.st_dev);
    }
    EXPECT_TRUE(held.empty()) << "the daemon still holds " << ::testing::PrintToString(held);
}

}  // namespace
}  // namespace quillfen
