// createListeningSocket on temporary paths: replacing old files, the 103-byte limit, and
// the failures, each leaving no descriptor behind.
#include "daemon/listening_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <utility>

#include "support/test_files.h"

namespace quillfen {
namespace {

using testing::countOpenDescriptors;
using testing::StderrCapture;
using testing::TempDir;

// createListeningSocket with what it logged.
std::pair<int, std::string> createCapturingLog(const std::string& path) {
    StderrCapture capture;
    const int fd = createListeningSocket(path);
    return {fd, capture.text()};
}

bool canConnect(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
}

TEST(CreateListeningSocket, MakesSocketOpenToEveryoneThatAcceptsAtOnce) {
    TempDir dir;
    const std::string path = dir.file("helper.sock");
    StderrCapture capture;
    UniqueFd fd(createListeningSocket(path));
    ASSERT_TRUE(fd.valid());
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0666u);
    // Connections wait in the backlog before anyone accepts.
    EXPECT_TRUE(canConnect(path));
    EXPECT_EQ(capture.text(), "");
}

TEST(CreateListeningSocket, ReplacesWhateverFileStandsAtThePath) {
    struct Case {
        const char* name;
        void (*make)(const std::string& path);
    };
    const Case cases[] = {
        {"stale socket",
         [](const std::string& path) {
             UniqueFd old(::socket(AF_UNIX, SOCK_STREAM, 0));
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             std::memcpy(address.sun_path, path.data(), path.size());
             ASSERT_EQ(::bind(old.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)),
                       0);
         }},
        {"regular file", [](const std::string& path) { testing::writeFile(path, "old"); }},
        {"fifo", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
        {"symlink",
         [](const std::string& path) { ASSERT_EQ(::symlink("/nowhere", path.c_str()), 0); }},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string path = dir.file("helper.sock");
        c.make(path);
        StderrCapture capture;
        UniqueFd fd(createListeningSocket(path));
        EXPECT_TRUE(fd.valid()) << c.name << ": " << capture.text();
        EXPECT_TRUE(canConnect(path)) << c.name;
    }
}

TEST(CreateListeningSocket, LimitsPathToOneHundredThreeBytesNotCharacters) {
    struct Case {
        std::size_t bytes;
        bool accents;  // fill with "é", two bytes each, instead of ASCII
        bool accepted;
    };
    const Case cases[] = {
        {103, false, true}, {104, false, false}, {103, true, true},
        {104, true, false}, {200, false, false},
    };
    for (const Case& c : cases) {
        TempDir dir;
        std::string path = dir.path() + "/";
        if (c.accents) {
            while (path.size() + 2 <= c.bytes) {
                path += "é";
            }
        }
        path.resize(c.bytes, 'a');
        ASSERT_EQ(path.size(), c.bytes);
        const int before = countOpenDescriptors();
        const auto [fd, log] = createCapturingLog(path);
        const std::string where =
            std::to_string(c.bytes) + (c.accents ? " bytes with é" : " bytes");
        if (c.accepted) {
            EXPECT_GE(fd, 0) << where << ": " << log;
            EXPECT_EQ(log, "") << where;
            EXPECT_TRUE(canConnect(path)) << where;
            EXPECT_EQ(countOpenDescriptors(), before + 1) << where;
            ::close(fd);
        } else {
            EXPECT_EQ(fd, -1) << where;
            EXPECT_EQ(log, "QuillfenHelper: chemin du socket trop long\n") << where;
            EXPECT_EQ(countOpenDescriptors(), before) << where;
        }
    }
}

TEST(CreateListeningSocket, ReportsBindFailureWithItsErrnoAndClosesTheSocket) {
    struct Case {
        const char* name;
        const char* relative;
        bool makeDirectory;  // a non-empty directory, which unlink cannot remove
        int error;
    };
    const Case cases[] = {
        {"missing directory", "missing/helper.sock", false, ENOENT},
        {"directory in the way", "helper.sock", true, EADDRINUSE},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string path = dir.file(c.relative);
        if (c.makeDirectory) {
            std::filesystem::create_directories(path + "/inside");
        }
        const int before = countOpenDescriptors();
        const auto [fd, log] = createCapturingLog(path);
        EXPECT_EQ(fd, -1) << c.name;
        EXPECT_EQ(log, "QuillfenHelper: bind() a échoué, errno " + std::to_string(c.error) + "\n")
            << c.name;
        EXPECT_EQ(countOpenDescriptors(), before) << c.name;
    }
}

}  // namespace
}  // namespace quillfen
