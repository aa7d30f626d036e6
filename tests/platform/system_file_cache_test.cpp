// The system files the daemon keeps between checks: bounded, close-on-exec, and the same
// verdicts as a walk of its own, whether the tables have room or not.
#include "platform/linux/system_file_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "daemon/constants.h"
#include "platform/linux/running_code.h"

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

}  // namespace
}  // namespace quillfen::platform
