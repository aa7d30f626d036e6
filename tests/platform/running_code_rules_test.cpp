// The pieces of the running-code check: the maps-line parser, the bounded maps reader, the
// file-system allow-list and the system-file rule. End-to-end cases are in
// tests/e2e/loaded_code_test.cpp.
#include "platform/linux/caches/block_device_rule.h"
#include "platform/linux/running_code.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_files.h"
#include "util/unique_fd.h"

namespace quillfen::platform {
namespace {

// A deadline no test here comes near.
std::chrono::steady_clock::time_point aWhile() {
    return std::chrono::steady_clock::now() + std::chrono::seconds(30);
}

using quillfen::testing::TempDir;
using quillfen::testing::writeFile;

struct ParsedLine {
    bool executable;
    dev_t device;
    ino_t inode;
    std::string path;
    bool anonymousCode;
};

struct LineCase {
    const char* name;
    std::string line;
    std::optional<ParsedLine> parsed;  // nothing: the line is refused
};

TEST(MapsLine, ParsesWhatTheKernelWritesAndRefusesAnythingElse) {
    const std::string head = "7f12c54a3000-7f12c55f9000 ";
    const std::string pad = "                     ";
    const std::vector<LineCase> cases = {
        {"library", head + "r-xp 00026000 fe:00 332835" + pad + "/usr/lib/libc.so.6",
         ParsedLine{true, makedev(0xfe, 0), 332835, "/usr/lib/libc.so.6", false}},
        {"data of a library", head + "rw-p 001d3000 fe:00 332835" + pad + "/usr/lib/libc.so.6",
         ParsedLine{false, makedev(0xfe, 0), 332835, "/usr/lib/libc.so.6", false}},
        {"path with spaces", head + "r-xp 00000000 103:02 12" + pad + "/tmp/my dir/lib x.so",
         ParsedLine{true, makedev(0x103, 2), 12, "/tmp/my dir/lib x.so", false}},
        {"deleted file", head + "r-xp 00000000 fe:00 77" + pad + "/tmp/lib.so (deleted)",
         ParsedLine{true, makedev(0xfe, 0), 77, "/tmp/lib.so (deleted)", false}},
        {"memfd", head + "r-xp 00000000 00:01 2051" + pad + "/memfd:code (deleted)",
         ParsedLine{true, makedev(0, 1), 2051, "/memfd:code (deleted)", false}},
        {"unnamed anonymous data", head + "rw-p 00000000 00:00 0 ",
         ParsedLine{false, 0, 0, "", false}},
        {"unnamed anonymous code", head + "rwxp 00000000 00:00 0 ",
         ParsedLine{true, 0, 0, "", true}},
        {"no space after the inode", head + "r-xp 00000000 00:00 0",
         ParsedLine{true, 0, 0, "", true}},
        {"vdso", head + "r-xp 00000000 00:00 0" + pad + "[vdso]",
         ParsedLine{true, 0, 0, "[vdso]", false}},
        {"vsyscall", "ffffffffff600000-ffffffffff601000 --xp 00000000 00:00 0" + pad + "[vsyscall]",
         ParsedLine{true, 0, 0, "[vsyscall]", false}},
        {"executable heap", head + "rwxp 00000000 00:00 0" + pad + "[heap]",
         ParsedLine{true, 0, 0, "[heap]", true}},
        {"executable stack", head + "rwxp 00000000 00:00 0" + pad + "[stack]",
         ParsedLine{true, 0, 0, "[stack]", true}},
        {"named anonymous code", head + "r-xp 00000000 00:00 0" + pad + "[anon:jit]",
         ParsedLine{true, 0, 0, "[anon:jit]", true}},
        {"shared anonymous code", head + "r-xs 00000000 00:00 0 ",
         ParsedLine{true, 0, 0, "", true}},
        {"empty", "", std::nullopt},
        {"no inode", head + "r-xp 00000000 fe:00", std::nullopt},
        {"end before start", "7f12c55f9000-7f12c54a3000 r-xp 00000000 fe:00 1", std::nullopt},
        {"empty range", "7f12c54a3000-7f12c54a3000 r-xp 00000000 fe:00 1", std::nullopt},
        {"range without dash", "7f12c54a3000 r-xp 00000000 fe:00 1", std::nullopt},
        {"signed address", "+7f12c54a3000-7f12c55f9000 r-xp 00000000 fe:00 1", std::nullopt},
        {"three permissions", head + "r-x 00000000 fe:00 1", std::nullopt},
        {"unknown sharing", head + "r-xq 00000000 fe:00 1", std::nullopt},
        {"offset not hex", head + "r-xp 0000zz00 fe:00 1", std::nullopt},
        {"device without colon", head + "r-xp 00000000 fe00 1", std::nullopt},
        {"inode not decimal", head + "r-xp 00000000 fe:00 1a", std::nullopt},
        {"negative inode", head + "r-xp 00000000 fe:00 -1", std::nullopt},
        {"two spaces between fields", head + "r-xp  00000000 fe:00 1", std::nullopt},
        {"too long", head + "r-xp 00000000 fe:00 1 /" + std::string(kMaxMapsLineLength, 'a'),
         std::nullopt},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<Mapping> mapping = parseMapsLine(c.line);
        ASSERT_EQ(mapping.has_value(), c.parsed.has_value());
        if (!mapping) {
            continue;
        }
        EXPECT_EQ(mapping->executable, c.parsed->executable);
        EXPECT_EQ(mapping->device, c.parsed->device);
        EXPECT_EQ(mapping->inode, c.parsed->inode);
        EXPECT_EQ(mapping->path, c.parsed->path);
        EXPECT_EQ(isAnonymousCode(*mapping), c.parsed->anonymousCode);
    }
    // The range names the mapping's entry in map_files.
    const std::optional<Mapping> library = parseMapsLine(cases.front().line);
    ASSERT_TRUE(library);
    EXPECT_EQ(library->start, 0x7f12c54a3000u);
    EXPECT_EQ(library->end, 0x7f12c55f9000u);
}

struct MapsFileCase {
    const char* name;
    std::string text;
    std::optional<std::size_t> executableMappings;  // nothing: the file is refused
};

TEST(MapsFile, KeepsExecutableMappingsAndFailsClosed) {
    const std::string code = "00400000-00401000 r-xp 00000000 fe:00 1 /bin/x\n";
    const std::string data = "00401000-00402000 rw-p 00001000 fe:00 1 /bin/x\n";
    std::string tooLong;
    while (tooLong.size() <= kMaxMapsBytes) {
        tooLong += data;
    }
    const std::vector<MapsFileCase> cases = {
        {"code and data", code + data + code, 2},
        {"no mapping at all", "", 0},
        {"last line cut short", code + data.substr(0, data.size() - 1), std::nullopt},
        {"one malformed line among good ones", code + "garbage\n" + data, std::nullopt},
        {"line longer than any the kernel writes",
         "00400000-00401000 r-xp 00000000 fe:00 1 /" + std::string(kMaxMapsLineLength, 'a') + "\n",
         std::nullopt},
        {"more than the byte bound", tooLong, std::nullopt},
    };
    for (const MapsFileCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ASSERT_TRUE(writeFile(dir.file("maps"), c.text));
        UniqueFd dirFd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        const std::optional<std::vector<Mapping>> mappings =
            readExecutableMappings(dirFd.get()).value;
        ASSERT_EQ(mappings.has_value(), c.executableMappings.has_value());
        if (mappings) {
            EXPECT_EQ(mappings->size(), *c.executableMappings);
        }
    }
}

TEST(MapsFile, OwnProcessMapsItsExecutableAndNoAnonymousCode) {
    UniqueFd self(::open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat exe {};
    ASSERT_EQ(::stat("/proc/self/exe", &exe), 0);
    const std::optional<std::vector<Mapping>> mappings = readExecutableMappings(self.get()).value;
    ASSERT_TRUE(mappings);
    bool exeFound = false;
    for (const Mapping& mapping : *mappings) {
        EXPECT_TRUE(mapping.executable);
        EXPECT_FALSE(isAnonymousCode(mapping)) << mapping.path;
        exeFound |= mapping.device == exe.st_dev && mapping.inode == exe.st_ino;
    }
    EXPECT_TRUE(exeFound);
}

TEST(FileSystem, AdmitsLocalFilesAndRefusesOthers) {
    TempDir dir;
    ASSERT_TRUE(writeFile(dir.file("f"), "x"));
    struct FsCase {
        const char* name;
        std::string path;
        bool admitted;
    };
    // FUSE is refused end to end (tests/e2e/loaded_code_test.cpp), where a mount can be made.
    const std::vector<FsCase> cases = {
        {"the test's temporary directory", dir.file("f"), true},
        {"a shared-memory file", "/dev/shm", true},
        {"procfs", "/proc/self/status", false},
        {"sysfs", "/sys/kernel", false},
    };
    for (const FsCase& c : cases) {
        SCOPED_TRACE(c.name);
        UniqueFd fd(::open(c.path.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd.valid()) << c.path;
        struct statfs fs {};
        ASSERT_EQ(::fstatfs(fd.get(), &fs), 0);
        if (c.admitted && static_cast<unsigned long>(fs.f_type) == 0x794c7630) {
            GTEST_SKIP() << c.path << " lies on overlayfs, which is refused";
        }
        EXPECT_EQ(isKernelServedFileSystem(fd.get()), c.admitted);
    }
}

// The canonical path of the C library this test runs with, as the kernel shows it.
std::string loadedLibc() {
    UniqueFd self(::open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const std::optional<std::vector<Mapping>> mappings = readExecutableMappings(self.get()).value;
    for (const Mapping& mapping : mappings.value_or(std::vector<Mapping>{})) {
        if (mapping.path.find("/libc.so") != std::string::npos) {
            return mapping.path;
        }
    }
    return {};
}

TEST(SystemFile, NeedsRootOwnershipAllTheWayUp) {
    const std::string libc = loadedLibc();
    ASSERT_FALSE(libc.empty());
    struct stat libcStat {};
    ASSERT_EQ(::stat(libc.c_str(), &libcStat), 0);
    ASSERT_EQ(libcStat.st_uid, 0u) << libc << " is not owned by root on this machine";
    struct stat groupWritable = libcStat;
    groupWritable.st_mode |= S_IWGRP;
    struct stat otherWritable = libcStat;
    otherWritable.st_mode |= S_IWOTH;
    struct stat userOwned = libcStat;
    userOwned.st_uid = 65534;
    struct stat shStat {};
    ASSERT_EQ(::stat("/bin/sh", &shStat), 0);

    // Root's file, writable by nobody else, in a root-owned directory under /tmp (1777).
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    ASSERT_TRUE(writeFile(dir.file("lib.so"), "x"));
    ::chmod(dir.file("lib.so").c_str(), 0644);
    struct stat tmpStat {};
    ASSERT_EQ(::stat(dir.file("lib.so").c_str(), &tmpStat), 0);

    struct SystemCase {
        const char* name;
        std::string path;
        const struct stat* file;
        bool admitted;
    };
    std::vector<SystemCase> cases = {
        {"the C library", libc, &libcStat, true},
        {"group-writable", libc, &groupWritable, false},
        {"writable by others", libc, &otherWritable, false},
        {"owned by another user", libc, &userOwned, false},
        {"the path names another file", libc, &shStat, false},
        {"relative path", libc.substr(1), &libcStat, false},
        {"empty path", "", &libcStat, false},
        {"deleted", libc + " (deleted)", &libcStat, false},
        {"dot-dot on the way", "/usr/../" + libc.substr(1), &libcStat, false},
        {"doubled slash", "/" + libc, &libcStat, false},
        {"a directory on the way writable by others", dir.file("lib.so"), &tmpStat, false},
    };
    struct stat lib {};
    if (::lstat("/lib", &lib) == 0 && S_ISLNK(lib.st_mode) && libc.starts_with("/usr/lib/")) {
        cases.push_back({"through a symbolic link", libc.substr(4), &libcStat, false});
    }
    for (const SystemCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isSystemFile(c.path, *c.file), c.admitted) << c.path;
    }
}

// One executable range of a stand-in for /proc/<pid>: the file that maps named when it was
// read, and the file that map_files shows in the range now (empty: the range is unmapped).
struct Range {
    std::string named;
    std::string holds;
};

struct ReplacedCase {
    const char* name;
    std::vector<Range> ranges;  // after the executable's own range
    OSStatus status;
};

// Writes maps, map_files and pagemap into dir as the kernel would show them: each entry a link to
// the file the range holds, like the kernel's own links.
bool writeProcessView(const TempDir& dir, const std::vector<Range>& ranges) {
    std::string maps;
    std::uint64_t start = 0x400000;
    if (::mkdir(dir.file("map_files").c_str(), 0755) != 0) {
        return false;
    }
    for (const Range& range : ranges) {
        struct stat st {};
        if (::stat(range.named.c_str(), &st) != 0) {
            return false;
        }
        char line[512];
        std::snprintf(line, sizeof(line), "%lx-%lx r-xp 00000000 %x:%x %lu %s\n",
                      static_cast<unsigned long>(start), static_cast<unsigned long>(start + 0x1000),
                      major(st.st_dev), minor(st.st_dev), static_cast<unsigned long>(st.st_ino),
                      range.named.c_str());
        maps += line;
        char entry[64];
        std::snprintf(entry, sizeof(entry), "map_files/%lx-%lx", static_cast<unsigned long>(start),
                      static_cast<unsigned long>(start + 0x1000));
        if (!range.holds.empty() && ::symlink(range.holds.c_str(), dir.file(entry).c_str()) != 0) {
            return false;
        }
        start += 0x1000;
    }
    // Every page not present yet: pagemap's entries of zeros, one per page up to the last.
    const std::string pagemap((start / 0x1000) * sizeof(std::uint64_t), '\0');
    return writeFile(dir.file("maps"), maps) && writeFile(dir.file("pagemap"), pagemap);
}

TEST(RunningCode, JudgesTheFileEachRangeHoldsAndRefusesRangesThatChanged) {
    TempDir files;
    const std::string executable = files.file("quillfen");
    const std::string unsignedLibrary = files.file("libunsigned.so");
    ASSERT_TRUE(writeFile(executable,
                          "\x7f"
                          "ELF") &&
                writeFile(unsignedLibrary,
                          "\x7f"
                          "ELF"));
    const std::string libc = loadedLibc();
    ASSERT_FALSE(libc.empty());
    struct stat exe {};
    ASSERT_EQ(::stat(executable.c_str(), &exe), 0);

    const std::vector<ReplacedCase> cases = {
        {"an unsigned file, as maps names it",
         {{unsignedLibrary, unsignedLibrary}},
         kStatusUnsignedNestedCode},
        {"a system file, as maps names it", {{libc, libc}}, kStatusSuccess},
        {"a range unmapped since maps was read", {{libc, ""}}, kStatusNoSuchCode},
        {"a range that holds another file since", {{unsignedLibrary, libc}}, kStatusNoSuchCode},
        // Judging the file the range holds now under the name maps gave it would pass the
        // unsigned file off as judged wherever else it is mapped.
        {"a range that holds a system file since, the unsigned file mapped elsewhere",
         {{unsignedLibrary, libc}, {unsignedLibrary, unsignedLibrary}},
         kStatusNoSuchCode},
    };
    for (const ReplacedCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir proc;
        std::vector<Range> ranges{{executable, executable}};
        ranges.insert(ranges.end(), c.ranges.begin(), c.ranges.end());
        ASSERT_TRUE(writeProcessView(proc, ranges));
        UniqueFd procDir(::open(proc.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        EXPECT_EQ(checkRunningCode(procDir.get(), exe, nullptr, nullptr, aWhile(),
                                   makeVerificationCaches().get()),
                  c.status);
    }
}

TEST(RunningCode, RefusesAProcessThatDoesNotMapItsExecutable) {
    TempDir dir;
    const std::string copy = dir.file("sleep");
    ASSERT_EQ(std::system(("cp /bin/sleep " + copy).c_str()), 0);
    struct stat other {};
    ASSERT_EQ(::stat(copy.c_str(), &other), 0);
    // Killed and reaped however the test ends.
    struct Child {
        pid_t pid = ::fork();
        ~Child() {
            if (pid > 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
    } child;
    if (child.pid == 0) {
        ::execl("/bin/sleep", "sleep", "60", nullptr);
        ::_exit(127);
    }
    const pid_t pid = child.pid;
    ASSERT_GT(pid, 0);
    const std::string procPath = "/proc/" + std::to_string(pid);
    // Judged once it runs sleep, not the copy of this test that fork made.
    for (int i = 0; i < 500; ++i) {
        char target[4096];
        const ssize_t n = ::readlink((procPath + "/exe").c_str(), target, sizeof(target));
        if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)).ends_with("/sleep")) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    struct stat running {};
    ASSERT_EQ(::stat((procPath + "/exe").c_str(), &running), 0);

    UniqueFd procDir(::open(procPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(procDir.valid());
    // Its own executable passes; a file it does not map, given as its executable, must not.
    EXPECT_EQ(checkRunningCode(procDir.get(), running, nullptr, nullptr, aWhile(),
                               makeVerificationCaches().get()),
              kStatusSuccess);
    EXPECT_EQ(checkRunningCode(procDir.get(), other, nullptr, nullptr, aWhile(),
                               makeVerificationCaches().get()),
              kStatusNoSuchCode);
}

}  // namespace
}  // namespace quillfen::platform
