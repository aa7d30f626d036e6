// The system files the daemon keeps between checks: bounded, close-on-exec, and the same
// verdicts as a walk of its own, whether the tables have room or not.
#include "platform/linux/caches/system_file_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/constants.h"
#include "platform/linux/running_code.h"
#include "support/pid_namespace.h"
#include "support/test_files.h"
#include "util/unique_fd.h"

namespace quillfen::platform {
namespace {

struct Found {
    std::string path;
    struct stat st {};
};

// Root's files, writable by nobody else, in more directories than the cache holds.
std::vector<Found> systemFiles(std::size_t count) {
    std::vector<Found> found;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator("/usr/share", error);
         it != std::filesystem::recursive_directory_iterator() && found.size() < count;
         it.increment(error)) {
        if (error) {
            break;
        }
        Found file{it->path().string()};
        if (::lstat(file.path.c_str(), &file.st) == 0 && S_ISREG(file.st.st_mode) &&
            file.st.st_uid == 0 && (file.st.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
            found.push_back(file);
        }
    }
    return found;
}

bool everyHeldDescriptorIsCloseOnExec(const SystemFileCache& cache) {
    for (const auto& [path, directory] : cache.directories) {
        if ((::fcntl(directory.fd.get(), F_GETFD) & FD_CLOEXEC) == 0) {
            return false;
        }
    }
    for (const auto& [key, file] : cache.files) {
        if ((::fcntl(file.fd.get(), F_GETFD) & FD_CLOEXEC) == 0) {
            return false;
        }
    }
    return true;
}

TEST(SystemFileCache, StaysBoundedAndJudgesAsAWalkDoes) {
    const std::vector<Found> files = systemFiles(3 * kMaxSystemFiles);
    if (files.size() <= kMaxSystemFiles) {
        GTEST_SKIP() << "too few files under /usr/share";
    }
    SystemFileCache cache;
    // A few files: the next check knows them all, under the names they were found by.
    const std::vector<Found> few(files.begin(), files.begin() + 8);
    for (int round = 0; round < 2; ++round) {
        SystemWalk walk = beginSystemWalk(&cache);
        for (const Found& file : few) {
            SCOPED_TRACE(file.path);
            EXPECT_EQ(isKnownSystemFile(&walk, file.path, file.st), round == 1);
            EXPECT_TRUE(round == 1 || walkSystemFile(&walk, file.path, file.st));
        }
    }
    SystemWalk other = beginSystemWalk(&cache);
    EXPECT_FALSE(isKnownSystemFile(&other, "/usr/share/../share/x", few.front().st));

    // More than the tables hold: past their bounds the walk goes on without keeping
    // anything, with the same verdicts; the next check starts them afresh.
    SystemWalk walk = beginSystemWalk(&cache);
    for (const Found& file : files) {
        SCOPED_TRACE(file.path);
        EXPECT_EQ(walkSystemFile(&walk, file.path, file.st), isSystemFile(file.path, file.st));
        EXPECT_LE(cache.directories.size(), kMaxSystemDirectories);
        EXPECT_LE(cache.files.size(), kMaxSystemFiles);
    }
    EXPECT_TRUE(everyHeldDescriptorIsCloseOnExec(cache));
    const bool full =
        cache.directories.size() == kMaxSystemDirectories || cache.files.size() == kMaxSystemFiles;
    EXPECT_TRUE(full);
    beginSystemWalk(&cache);
    EXPECT_TRUE(cache.directories.empty());
    EXPECT_TRUE(cache.files.empty());
}

// A directory of root's alone, 0755, in /opt (root's alone from "/" on Debian), removed with
// what it holds: /tmp and /var/tmp are writable by everyone, so nothing below them is a
// system file.
struct RootOnlyDir {
    std::string path;
    RootOnlyDir() {
        char name[] = "/opt/quillfen-system-file-test.XXXXXX";
        if (::mkdtemp(name) != nullptr) {
            path = name;
            if (::chmod(name, 0755) != 0) {
                path.clear();
            }
        }
    }
    ~RootOnlyDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    RootOnlyDir(const RootOnlyDir&) = delete;
    RootOnlyDir& operator=(const RootOnlyDir&) = delete;
    std::string file(std::string_view name) const { return path + "/" + std::string(name); }
};

// A fresh file of root's, 0644, and its stat; st_ino 0 when it could not be made.
struct stat rootFile(const std::string& path, std::string_view bytes) {
    struct stat st {};
    if (!testing::writeFile(path, bytes) || ::chmod(path.c_str(), 0644) != 0 ||
        ::lstat(path.c_str(), &st) != 0) {
        st.st_ino = 0;
    }
    return st;
}

struct stat statOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

// Each as one check of its own asks it, with a walk of its own.
bool held(SystemFileCache* cache, const std::string& path, dev_t device, ino_t inode) {
    SystemWalk walk = beginSystemWalk(cache);
    return isHeldSystemFile(&walk, path, device, inode);
}

bool walked(SystemFileCache* cache, const std::string& path) {
    SystemWalk walk = beginSystemWalk(cache);
    return walkSystemFile(&walk, path, statOf(path));
}

// On ext4 or XFS a mapping's device and inode number name the held file, so it is accepted
// without opening the mapping: under the path it was walked by, while that name is still
// that file and everything from "/" down is still root's alone. Once not, the entry is gone
// and the number alone is not enough again until a walk admits the file anew.
TEST(SystemFileCache, ANumberNamesAHeldFileOnlyAtItsPathWhileItIsRootsAlone) {
    const RootOnlyDir dir;
    ASSERT_FALSE(dir.path.empty());
    struct statfs fs {};
    ASSERT_EQ(::statfs(dir.path.c_str(), &fs), 0);
    if (fs.f_type != EXT4_SUPER_MAGIC && fs.f_type != XFS_SUPER_MAGIC) {
        GTEST_SKIP() << "/opt is neither on ext4 nor on XFS";
    }
    const std::string lib = dir.file("lib.so");
    const std::string alias = dir.file("alias.so");
    const std::string other = dir.file("other.so");
    const struct stat libSt = rootFile(lib, "lib");
    const struct stat otherSt = rootFile(other, "other");
    ASSERT_NE(libSt.st_ino, 0u);
    ASSERT_NE(otherSt.st_ino, 0u);
    ASSERT_EQ(::link(lib.c_str(), alias.c_str()), 0);

    SystemFileCache cache;
    EXPECT_FALSE(held(&cache, lib, libSt.st_dev, libSt.st_ino));
    ASSERT_TRUE(walked(&cache, lib));
    EXPECT_TRUE(held(&cache, lib, libSt.st_dev, libSt.st_ino));

    const struct {
        const char* what;
        std::string path;
        dev_t device;
        ino_t inode;
    } unknown[] = {
        {"the same file by another of its names", alias, libSt.st_dev, libSt.st_ino},
        {"another file's number at the held path", lib, otherSt.st_dev, otherSt.st_ino},
        {"a file never walked", other, otherSt.st_dev, otherSt.st_ino},
        {"the held number on another device", lib, libSt.st_dev + 1, libSt.st_ino},
    };
    for (const auto& c : unknown) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(held(&cache, c.path, c.device, c.inode));
    }
    EXPECT_TRUE(held(&cache, lib, libSt.st_dev, libSt.st_ino));

    const struct {
        const char* what;
        std::function<int()> spoil;
        std::function<int()> restore;
    } spoiled[] = {
        {"file writable by its group", [&] { return ::chmod(lib.c_str(), 0664); },
         [&] { return ::chmod(lib.c_str(), 0644); }},
        {"file writable by others", [&] { return ::chmod(lib.c_str(), 0646); },
         [&] { return ::chmod(lib.c_str(), 0644); }},
        {"file owned by another user", [&] { return ::lchown(lib.c_str(), 1, 0); },
         [&] { return ::lchown(lib.c_str(), 0, 0); }},
        {"directory writable by its group", [&] { return ::chmod(dir.path.c_str(), 0775); },
         [&] { return ::chmod(dir.path.c_str(), 0755); }},
        {"directory writable by others", [&] { return ::chmod(dir.path.c_str(), 0757); },
         [&] { return ::chmod(dir.path.c_str(), 0755); }},
    };
    for (const auto& c : spoiled) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(c.spoil(), 0);
        EXPECT_FALSE(held(&cache, lib, libSt.st_dev, libSt.st_ino));
        ASSERT_EQ(c.restore(), 0);
        EXPECT_FALSE(held(&cache, lib, libSt.st_dev, libSt.st_ino));
        ASSERT_TRUE(walked(&cache, lib));
        EXPECT_TRUE(held(&cache, lib, libSt.st_dev, libSt.st_ino));
    }

    // Another file renamed over the name; the old one lives on as the alias, so its number
    // is still its own.
    const std::string next = dir.file("next.so");
    const struct stat nextSt = rootFile(next, "next");
    ASSERT_NE(nextSt.st_ino, 0u);
    ASSERT_EQ(::rename(next.c_str(), lib.c_str()), 0);
    EXPECT_FALSE(held(&cache, lib, libSt.st_dev, libSt.st_ino));
    EXPECT_FALSE(held(&cache, lib, nextSt.st_dev, nextSt.st_ino));
    ASSERT_TRUE(walked(&cache, lib));
    EXPECT_TRUE(held(&cache, lib, nextSt.st_dev, nextSt.st_ino));
    EXPECT_FALSE(held(&cache, lib, libSt.st_dev, libSt.st_ino));
}

// A check that finds the table of directories full walks on without keeping anything: each
// directory from "/" is opened and judged on the way, as strictly as one that is kept. Entries
// that this walk has no use for stand for a table filled by the check's other libraries.
TEST(SystemFileCache, WithItsTableFullRefusesTheDirectoriesAWalkRefuses) {
    const RootOnlyDir dir;
    ASSERT_FALSE(dir.path.empty());
    const struct {
        const char* name;
        mode_t mode;
        uid_t owner;
    } directories[] = {
        {"root", 0755, 0}, {"group", 0775, 0},        {"others", 0757, 0},
        {"user", 0755, 1}, {"others/below", 0755, 0},
    };
    for (const auto& d : directories) {
        const std::string path = dir.file(d.name);
        ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
        ASSERT_EQ(::chmod(path.c_str(), d.mode), 0);
        ASSERT_EQ(::chown(path.c_str(), d.owner, 0), 0);
        ASSERT_NE(rootFile(path + "/lib.so", "lib").st_ino, 0u);
    }
    ASSERT_EQ(::symlink("root", dir.file("link").c_str()), 0);

    const struct {
        const char* what;
        std::string path;
        bool admitted;
    } cases[] = {
        {"in a directory of root's alone", dir.file("root/lib.so"), true},
        {"in a directory writable by its group", dir.file("group/lib.so"), false},
        {"in a directory writable by others", dir.file("others/lib.so"), false},
        {"in a directory owned by another user", dir.file("user/lib.so"), false},
        {"below a directory writable by others", dir.file("others/below/lib.so"), false},
        {"through a symbolic link", dir.file("link/lib.so"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const struct stat st = statOf(c.path);
        SystemFileCache cache;
        SystemWalk walk = beginSystemWalk(&cache);
        for (std::size_t i = 0; i < kMaxSystemDirectories; ++i) {
            cache.directories["/elsewhere/" + std::to_string(i)] = HeldDirectory{};
        }
        EXPECT_EQ(walkSystemFile(&walk, c.path, st), c.admitted);
        EXPECT_EQ(cache.directories.size(), kMaxSystemDirectories);
        EXPECT_TRUE(cache.files.empty());
        // The same verdict as with room in the table.
        EXPECT_EQ(isSystemFile(c.path, st), c.admitted);
    }
}

// tmpfs may give one number to two live files, so a file held there is known only from the
// stat of the mapping itself.
TEST(SystemFileCache, OnTmpfsAHeldFileIsNotKnownByItsNumber) {
    const RootOnlyDir dir;
    ASSERT_FALSE(dir.path.empty());
    EXPECT_TRUE(testing::runInPidNamespace([&] {
        ASSERT_EQ(::mount("tmpfs", dir.path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"),
                  0);
        const std::string lib = dir.file("lib.so");
        const struct stat st = rootFile(lib, "lib");
        ASSERT_NE(st.st_ino, 0u);
        SystemFileCache cache;
        ASSERT_TRUE(walked(&cache, lib));
        SystemWalk walk = beginSystemWalk(&cache);
        EXPECT_FALSE(isHeldSystemFile(&walk, lib, st.st_dev, st.st_ino));
        EXPECT_TRUE(isKnownSystemFile(&walk, lib, st));

        // tmpfs numbers wrap: a mapped file with the held file's numbers is that file only
        // if it has its handle. Another file given those numbers stands for such a one.
        const std::string other = dir.file("other.so");
        ASSERT_NE(rootFile(other, "other").st_ino, 0u);
        UniqueFd own(::open(lib.c_str(), O_PATH | O_CLOEXEC));
        UniqueFd impostor(::open(other.c_str(), O_PATH | O_CLOEXEC));
        ASSERT_TRUE(own.valid() && impostor.valid());
        SystemWalk again = beginSystemWalk(&cache);
        EXPECT_FALSE(isKnownSystemFile(&again, lib, st, impostor.get()));
        EXPECT_TRUE(isKnownSystemFile(&again, lib, st, own.get()));
        SystemFileCache fresh;
        SystemWalk first = beginSystemWalk(&fresh);
        EXPECT_FALSE(walkSystemFile(&first, lib, st, impostor.get()));
        EXPECT_TRUE(walkSystemFile(&first, lib, st, own.get()));
    }));
}

}  // namespace
}  // namespace quillfen::platform
