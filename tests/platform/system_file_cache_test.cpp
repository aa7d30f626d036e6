// The system files the daemon keeps between checks: bounded, close-on-exec, and the same
// verdicts as a walk of its own, whether the tables have room or not.
#include "platform/linux/caches/system_file_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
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
    for (const UniqueFd* fd : {&cache.watches.events, &cache.watches.mounts}) {
        if (fd->valid() && (::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC) == 0) {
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
    trimSystemFileCache(&cache, kMaxSystemDirectories, kMaxSystemFiles, true);
    // A few files: the next check knows them all, under the names they were found by.
    const std::vector<Found> few(files.begin(), files.begin() + 8);
    for (int round = 0; round < 2; ++round) {
        SystemWalk walk = beginSystemWalk(&cache);
        for (const Found& file : few) {
            SCOPED_TRACE(file.path);
            EXPECT_EQ(isKnownSystemFile(&walk, file.path, file.st), round == 1);
            EXPECT_TRUE(round == 1 || walkSystemFile(&walk, file.path, file.st));
        }
        watchSystemFiles(&cache);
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
    watchSystemFiles(&cache);
    EXPECT_TRUE(cache.watches.events.valid());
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

// Each as one check of its own asks it, with a walk of its own, and then watches what it
// held, as the daemon does after each reply.
bool held(SystemFileCache* cache, const std::string& path, dev_t device, ino_t inode) {
    SystemWalk walk = beginSystemWalk(cache);
    const bool known = isHeldSystemFile(&walk, path, device, inode);
    watchSystemFiles(cache);
    return known;
}

bool walked(SystemFileCache* cache, const std::string& path) {
    SystemWalk walk = beginSystemWalk(cache);
    const bool found = walkSystemFile(&walk, path, statOf(path));
    watchSystemFiles(cache);
    return found;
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

// Between two checks, each change below is made to a library's tree after the cache has taken
// its names for confirmed under watch; the next check must give what asking every name again
// gives (a cache without watches beside it), and for these changes that is "not known".
struct Tree {
    RootOnlyDir top;  // top/lib/lib.so, and the same file as top/other/alias.so
    std::string lib() const { return top.file("lib/lib.so"); }
};

bool placeTree(const Tree& tree) {
    return !tree.top.path.empty() && ::mkdir(tree.top.file("lib").c_str(), 0755) == 0 &&
           ::mkdir(tree.top.file("other").c_str(), 0755) == 0 &&
           rootFile(tree.lib(), "lib").st_ino != 0 &&
           ::link(tree.lib().c_str(), tree.top.file("other/alias.so").c_str()) == 0;
}

// Another file of root's, made in `directory`, renamed over `path`.
bool renameOver(const std::string& directory, const std::string& path) {
    const std::string next = directory + "/next.so";
    return rootFile(next, "next").st_ino != 0 && ::rename(next.c_str(), path.c_str()) == 0;
}

// So many events that the queue overflows (the kernel then drops the rest, reporting only
// IN_Q_OVERFLOW), all in top/: a change after them, in top/lib/, is reported to nobody.
bool overflowTheQueue(const Tree& tree) {
    const std::optional<std::string> limit =
        testing::readFile("/proc/sys/fs/inotify/max_queued_events");
    const long events = limit ? std::stol(*limit) : 0;
    const std::string noise = tree.top.file("noise");
    for (long i = 0; i <= events / 2; ++i) {
        UniqueFd made(::open(noise.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
        if (!made.valid() || ::unlink(noise.c_str()) != 0) {
            return false;
        }
    }
    return events > 0;
}

// In a user namespace of its own, where this process may give itself a lower limit of inotify
// watches than the system's without touching anyone else's: the first `watches` of the walk
// ("/", /opt, top) get one, the library's directory and the library do not.
bool limitWatchesTo(int watches) {
    if (::unshare(CLONE_NEWUSER) != 0 || !testing::writeFile("/proc/self/uid_map", "0 0 1") ||
        !testing::writeFile("/proc/self/setgroups", "deny") ||
        !testing::writeFile("/proc/self/gid_map", "0 0 1")) {
        return false;
    }
    return testing::writeFile("/proc/sys/user/max_inotify_watches", std::to_string(watches));
}

// In that namespace, the library's directory made unreadable to it (root's still, of a group
// it does not map, with no read bit for its owner): inotify watches only what its caller may
// read, so the directory gets no watch and the library, readable, gets one.
bool hideTheDirectoryFromWatches(const Tree& tree) {
    const std::string lib = tree.top.file("lib");
    return ::chown(lib.c_str(), 0, 1234) == 0 && ::chmod(lib.c_str(), 0311) == 0 &&
           limitWatchesTo(1000);
}

enum class Setting { plain, fewWatches, unreadableDirectory };

struct WatchedChange {
    const char* what;
    Setting setting;
    std::function<bool(const Tree&)> change;
};

const WatchedChange kWatchedChanges[] = {
    {"its directory made writable by others", Setting::plain,
     [](const Tree& t) { return ::chmod(t.top.file("lib").c_str(), 0757) == 0; }},
    {"its directory given to another user", Setting::plain,
     [](const Tree& t) { return ::chown(t.top.file("lib").c_str(), 65534, 0) == 0; }},
    {"a directory above made writable by its group", Setting::plain,
     [](const Tree& t) { return ::chmod(t.top.path.c_str(), 0775) == 0; }},
    // The same file at the same path, in another user's directory that took the old one's
    // place: the new directory has no watch, the old one reports its move.
    {"its directory replaced by rename", Setting::plain,
     [](const Tree& t) {
         const std::string lib = t.top.file("lib");
         const std::string old = t.top.file("old");
         return ::rename(lib.c_str(), old.c_str()) == 0 && ::mkdir(lib.c_str(), 0755) == 0 &&
                ::chown(lib.c_str(), 65534, 0) == 0 &&
                ::rename((old + "/lib.so").c_str(), t.lib().c_str()) == 0;
     }},
    {"the file replaced by rename", Setting::plain,
     [](const Tree& t) { return renameOver(t.top.path, t.lib()); }},
    // Through a name in a directory that nothing watches: only the file's own watch sees it.
    {"the file made writable through another of its names", Setting::plain,
     [](const Tree& t) { return ::chmod(t.top.file("other/alias.so").c_str(), 0646) == 0; }},
    // inotify reports no mount: the mount table does. The held directory, under the mount,
    // still names the file; by name from "/" the path leads into the mount, which has none.
    {"a file system mounted over its directory", Setting::plain,
     [](const Tree& t) {
         return ::mount("tmpfs", t.top.file("lib").c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                        "mode=0755") == 0;
     }},
    {"the file replaced once the queue overflowed", Setting::plain,
     [](const Tree& t) { return overflowTheQueue(t) && renameOver(t.top.path, t.lib()); }},
    {"the file replaced in a directory that got no watch", Setting::fewWatches,
     [](const Tree& t) { return renameOver(t.top.path, t.lib()); }},
    // The watched file moved aside, not unlinked, and another made beside it: its own watch
    // reports nothing, only its directory's would.
    {"the file moved aside in a directory that got no watch", Setting::unreadableDirectory,
     [](const Tree& t) {
         return ::rename(t.lib().c_str(), t.top.file("lib/aside.so").c_str()) == 0 &&
                renameOver(t.top.file("lib"), t.lib());
     }},
};

TEST(SystemFileCacheWatches, AChangeBetweenChecksIsSeenAsAskingEveryNameWouldSeeIt) {
    for (const WatchedChange& c : kWatchedChanges) {
        SCOPED_TRACE(c.what);
        // A mount namespace of its own for the mount, a user namespace for the watch limit.
        const bool ran = testing::runInPidNamespace([&] {
            if (c.setting == Setting::fewWatches) {
                ASSERT_TRUE(limitWatchesTo(3)) << "no user namespace with a watch limit";
            }
            const Tree tree;
            ASSERT_TRUE(placeTree(tree));
            if (c.setting == Setting::unreadableDirectory) {
                ASSERT_TRUE(hideTheDirectoryFromWatches(tree)) << "no user namespace";
            }
            struct statfs fs {};
            ASSERT_EQ(::statfs(tree.top.path.c_str(), &fs), 0);
            if (fs.f_type != EXT4_SUPER_MAGIC && fs.f_type != XFS_SUPER_MAGIC) {
                GTEST_SKIP() << "/opt is neither on ext4 nor on XFS";
            }
            const struct stat st = statOf(tree.lib());
            SystemFileCache watched;
            trimSystemFileCache(&watched, kMaxSystemDirectories, kMaxSystemFiles, true);
            SystemFileCache asked;
            for (SystemFileCache* cache : {&watched, &asked}) {
                // Found, then confirmed by name once its watches were in place, then taken
                // for confirmed.
                ASSERT_TRUE(walked(cache, tree.lib()));
                ASSERT_TRUE(held(cache, tree.lib(), st.st_dev, st.st_ino));
                ASSERT_TRUE(held(cache, tree.lib(), st.st_dev, st.st_ino));
            }
            ASSERT_TRUE(watched.watches.events.valid());
            const HeldFile& file = watched.files.at({st.st_dev, st.st_ino});
            if (c.setting == Setting::unreadableDirectory) {
                EXPECT_GE(file.watch, 0);
                EXPECT_EQ(watched.directories.at(tree.top.file("lib")).watch, -1);
                EXPECT_FALSE(file.confirmedUnderWatch);
            } else if (c.setting == Setting::fewWatches) {
                EXPECT_EQ(file.watch, -1);
                EXPECT_FALSE(file.confirmedUnderWatch);
                EXPECT_FALSE(watched.directories.at(tree.top.file("lib")).confirmedUnderWatch);
                EXPECT_TRUE(watched.directories.at(tree.top.path).confirmedUnderWatch);
            } else {
                EXPECT_TRUE(file.confirmedUnderWatch);
            }

            ASSERT_TRUE(c.change(tree));
            const bool byName = held(&asked, tree.lib(), st.st_dev, st.st_ino);
            EXPECT_FALSE(byName);
            EXPECT_EQ(held(&watched, tree.lib(), st.st_dev, st.st_ino), byName);
            // Found again by a walk, the file that is there now (if any) counts as before.
            struct stat now {};
            if (::lstat(tree.lib().c_str(), &now) == 0) {
                EXPECT_EQ(walked(&watched, tree.lib()), walked(&asked, tree.lib()));
                EXPECT_EQ(held(&watched, tree.lib(), now.st_dev, now.st_ino),
                          held(&asked, tree.lib(), now.st_dev, now.st_ino));
            }
            ::umount2(tree.top.file("lib").c_str(), MNT_DETACH);
            ::chmod(tree.top.file("lib").c_str(), 0755);
        });
        EXPECT_TRUE(ran);
    }
}

// A change made after the check that found a name and before its watches were added (between
// the check and the end of its reply) reaches no watch: the name must be asked again first.
TEST(SystemFileCacheWatches, ANameFoundBeforeItsWatchIsAskedAgain) {
    const Tree tree;
    ASSERT_TRUE(placeTree(tree));
    struct statfs fs {};
    ASSERT_EQ(::statfs(tree.top.path.c_str(), &fs), 0);
    if (fs.f_type != EXT4_SUPER_MAGIC && fs.f_type != XFS_SUPER_MAGIC) {
        GTEST_SKIP() << "/opt is neither on ext4 nor on XFS";
    }
    const struct stat st = statOf(tree.lib());
    SystemFileCache cache;
    trimSystemFileCache(&cache, kMaxSystemDirectories, kMaxSystemFiles, true);
    {
        SystemWalk walk = beginSystemWalk(&cache);
        ASSERT_TRUE(walkSystemFile(&walk, tree.lib(), st));
    }
    ASSERT_EQ(::chmod(tree.top.file("lib").c_str(), 0757), 0);
    watchSystemFiles(&cache);
    EXPECT_FALSE(held(&cache, tree.lib(), st.st_dev, st.st_ino));
}

}  // namespace
}  // namespace quillfen::platform
