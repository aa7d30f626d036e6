// The readers behind the newer running-code refusals: a thread's status (tracer, seccomp),
// every thread of a process, pagemap entries, the pages of a mapping, the bound on mappings
// and an unlinked system file. End-to-end attacks are in tests/caller/.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/constants.h"
#include "platform/linux/proc_files.h"
#include "platform/linux/running_code.h"
#include "platform/security.h"
#include "support/pid_namespace.h"
#include "support/test_files.h"
#include "util/unique_fd.h"

namespace quillfen::platform {
namespace {

using quillfen::testing::TempDir;
using quillfen::testing::writeFile;
using Clock = std::chrono::steady_clock;

struct StatusCase {
    const char* name;
    std::string text;
    std::optional<TaskStatus> parsed;  // nothing: refused
};

TEST(TaskStatusText, ReadsTracerAndSeccompOfOneThread) {
    const std::string head = "Name:\tquillfen\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t12\n";
    const std::string tail = "Seccomp_filters:\t0\nSpeculation_Store_Bypass:\tthread vulnerable\n";
    const std::vector<StatusCase> cases = {
        {"plain", head + "TracerPid:\t0\n" + "Seccomp:\t0\n" + tail, TaskStatus{0, 0, {}, 0}},
        {"traced", head + "TracerPid:\t4242\nSeccomp:\t0\n" + tail, TaskStatus{4242, 0, {}, 0}},
        {"filtered", head + "TracerPid:\t0\nSeccomp:\t2\nSeccomp_filters:\t1\n",
         TaskStatus{0, 2, {}, 0}},
        {"strict", head + "TracerPid:\t0\nSeccomp:\t1\n", TaskStatus{0, 1, {}, 0}},
        // Only a line's own key counts: Seccomp_filters is not Seccomp.
        {"only the filter count", head + "TracerPid:\t0\nSeccomp_filters:\t3\n",
         TaskStatus{0, 0, {}, 0}},
        {"kernel without seccomp", head + "TracerPid:\t7\n", TaskStatus{7, 0, {}, 0}},
        {"first line", "TracerPid:\t9\nSeccomp:\t2\n", TaskStatus{9, 2, {}, 0}},
        {"last line without line feed", head + "Seccomp:\t2\nTracerPid:\t5",
         TaskStatus{5, 2, {}, 0}},
        {"a key inside a value is no key", "Name:\tTracerPid:\t1\nTracerPid:\t0\n",
         TaskStatus{0, 0, {}, 0}},
        {"the first of two TracerPid lines", "TracerPid:\t3\nTracerPid:\t4\n",
         TaskStatus{3, 0, {}, 0}},
        {"no TracerPid", head + "Seccomp:\t2\n", std::nullopt},
        {"empty", "", std::nullopt},
        {"TracerPid not a number", head + "TracerPid:\tx\n", std::nullopt},
        {"TracerPid negative", head + "TracerPid:\t-1\n", std::nullopt},
        {"TracerPid too large", head + "TracerPid:\t99999999999\n", std::nullopt},
        {"TracerPid empty", head + "TracerPid:\t\n", std::nullopt},
        {"TracerPid trailing text", head + "TracerPid:\t0 1\n", std::nullopt},
        {"Seccomp not a number", head + "TracerPid:\t0\nSeccomp:\tfilter\n", std::nullopt},
        {"Seccomp negative", head + "TracerPid:\t0\nSeccomp:\t-2\n", std::nullopt},
        {"key without colon", head + "TracerPid 0\n", std::nullopt},
    };
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<TaskStatus> status = parseTaskStatus(c.text);
        ASSERT_EQ(status.has_value(), c.parsed.has_value());
        if (status) {
            EXPECT_EQ(status->tracerPid, c.parsed->tracerPid);
            EXPECT_EQ(status->seccompMode, c.parsed->seccompMode);
        }
    }
}

TEST(ThreadStatuses, ReadsEveryThreadUntilTheDeadline) {
    // One reference throughout: its held status is read again from its start at each call.
    ProcessRef self;
    self.keepsFiles = true;
    self.procDir.reset(::open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(self.procDir.valid());
    const auto later = Clock::now() + std::chrono::seconds(10);
    const std::optional<std::vector<TaskStatus>> one = readThreadStatuses(&self, later).value;
    ASSERT_TRUE(one);

    // One more thread, one more status; and again through the task directory held since,
    // listed afresh.
    bool stop = false;
    const auto idle = [&stop] {
        while (!__atomic_load_n(&stop, __ATOMIC_ACQUIRE)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    std::thread worker(idle);
    const std::optional<std::vector<TaskStatus>> two = readThreadStatuses(&self, later).value;
    std::thread another(idle);
    const std::optional<std::vector<TaskStatus>> three = readThreadStatuses(&self, later).value;
    __atomic_store_n(&stop, true, __ATOMIC_RELEASE);
    worker.join();
    another.join();
    ASSERT_TRUE(two);
    ASSERT_TRUE(three);
    EXPECT_EQ(two->size(), one->size() + 1);
    EXPECT_EQ(three->size(), one->size() + 2);
    EXPECT_TRUE(self.threads.valid());
    for (const TaskStatus& thread : *three) {
        EXPECT_EQ(thread.tracerPid, 0);
        EXPECT_EQ(thread.seccompMode, 0);
    }

    const ErrnoOr<std::vector<TaskStatus>> late =
        readThreadStatuses(&self, Clock::now() - std::chrono::seconds(1));
    EXPECT_FALSE(late.value);
    EXPECT_EQ(late.error, ETIMEDOUT);

    // A directory with no task directory is no process.
    TempDir dir;
    ProcessRef empty;
    empty.procDir.reset(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_FALSE(readThreadStatuses(&empty, later).value);
}

// A process laid out as /proc shows it: its own status, and a task directory with one status
// per thread (tid, TracerPid).
struct FakeProcess {
    std::string ownStatus;
    std::vector<std::pair<int, int>> tasks;
};

TEST(ThreadStatuses, TakesTheOwnStatusOfAOneThreadProcessAndListsAnyOther) {
    struct Case {
        const char* name;
        FakeProcess process;
        std::optional<std::vector<int>> tracers;  // nothing: refused
    };
    const std::string traced = "TracerPid:\t5\nSeccomp:\t0\n";
    const std::vector<Case> cases = {
        {"one thread, no listing needed", {traced + "Threads:\t1\n", {}}, std::vector<int>{5}},
        {"two threads: the second one's tracer is seen",
         {"TracerPid:\t0\nThreads:\t2\n", {{11, 0}, {12, 7}}},
         std::vector<int>{0, 7}},
        {"no count: listed", {traced, {{11, 5}, {12, 0}}}, std::vector<int>{5, 0}},
        {"malformed count: listed", {traced + "Threads:\tone\n", {{11, 0}}}, std::vector<int>{0}},
        {"more than one and no task directory", {traced + "Threads:\t2\n", {}}, std::nullopt},
        {"own status malformed", {"Threads:\t1\n", {{11, 0}}}, std::nullopt},
    };
    const auto later = Clock::now() + std::chrono::seconds(10);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        writeFile(dir.file("status"), c.process.ownStatus);
        if (!c.process.tasks.empty()) {
            ASSERT_EQ(::mkdir(dir.file("task").c_str(), 0755), 0);
        }
        for (const auto& [tid, tracer] : c.process.tasks) {
            const std::string task = dir.file("task/" + std::to_string(tid));
            ASSERT_EQ(::mkdir(task.c_str(), 0755), 0);
            writeFile(task + "/status", "TracerPid:\t" + std::to_string(tracer) + "\n");
        }
        ProcessRef process;
        process.procDir.reset(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        const std::optional<std::vector<TaskStatus>> threads =
            readThreadStatuses(&process, later).value;
        ASSERT_EQ(threads.has_value(), c.tracers.has_value());
        if (threads) {
            std::vector<int> tracers;
            for (const TaskStatus& thread : *threads) {
                tracers.push_back(thread.tracerPid);
            }
            std::sort(tracers.begin(), tracers.end());
            std::vector<int> expected = *c.tracers;
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(tracers, expected);
        }
    }
}

TEST(ThreadStatuses, StopsListingPastTheLimitAndReadsEachThreadsGroups) {
    TempDir dir;
    writeFile(dir.file("status"), "TracerPid:\t0\nThreads:\t3\n");
    ASSERT_EQ(::mkdir(dir.file("task").c_str(), 0755), 0);
    for (const int tid : {11, 12, 13}) {
        const std::string task = dir.file("task/" + std::to_string(tid));
        ASSERT_EQ(::mkdir(task.c_str(), 0755), 0);
        writeFile(task + "/status",
                  "TracerPid:\t0\nGid:\t7\t7\t" + std::to_string(tid) + "\t7\nGroups:\t7\n");
    }
    ProcessRef process;
    process.procDir.reset(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const auto later = Clock::now() + std::chrono::seconds(10);
    const std::optional<std::vector<TaskStatus>> all = readThreadStatuses(&process, later, 3).value;
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 3U);
    std::vector<gid_t> saved;
    for (const TaskStatus& thread : *all) {
        ASSERT_TRUE(thread.groups);
        saved.push_back(thread.groups->saved);
    }
    std::sort(saved.begin(), saved.end());
    EXPECT_EQ(saved, (std::vector<gid_t>{11, 12, 13}));
    // One beyond the limit is enough to tell that there are too many.
    const std::optional<std::vector<TaskStatus>> capped =
        readThreadStatuses(&process, later, 1).value;
    ASSERT_TRUE(capped);
    EXPECT_EQ(capped->size(), 2U);
}

TEST(ThreadStatuses, CountIsTheThreadsFieldAlone) {
    const std::vector<std::pair<std::string, std::optional<std::size_t>>> cases = {
        {"Name:\tx\nThreads:\t1\n", 1},           {"Threads:\t12\nTracerPid:\t0\n", 12},
        {"Name:\tThreads:\t1\nThreads:\t3\n", 3}, {"Threads:\t\n", std::nullopt},
        {"Threads:\t-1\n", std::nullopt},         {"Threads:\t1 2\n", std::nullopt},
        {"TracerPid:\t0\n", std::nullopt},
    };
    for (const auto& [text, count] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parseThreadCount(text), count);
    }
}

constexpr std::uint64_t kPresent = 1ULL << 63;
constexpr std::uint64_t kSwapped = 1ULL << 62;
constexpr std::uint64_t kFile = 1ULL << 61;
constexpr std::uint64_t kExclusive = 1ULL << 56;
constexpr std::uint64_t kSoftDirty = 1ULL << 55;

TEST(PagemapEntry, TellsPrivateCopiesFromTheFilesOwnPages) {
    struct EntryCase {
        const char* name;
        std::uint64_t entry;
        bool privateCopy;
    };
    const std::vector<EntryCase> cases = {
        {"never touched", 0, false},
        {"file page in memory", kPresent | kFile | 0x1234, false},
        {"file page, soft-dirty and exclusive", kPresent | kFile | kSoftDirty | kExclusive, false},
        {"file page being migrated", kSwapped | kFile, false},
        {"private copy in memory", kPresent | 0x1234, true},
        {"private copy, exclusive", kPresent | kExclusive, true},
        {"private copy swapped out", kSwapped | 0x42, true},
        {"file flag alone, not present", kFile, false},
        {"soft-dirty alone", kSoftDirty, false},
    };
    for (const EntryCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isPrivateCopyEntry(c.entry), c.privateCopy);
    }
}

// A file laid out as pagemap is: one 8-byte entry per page, at the page number's offset.
UniqueFd pagemapFile(const TempDir& dir, const std::vector<std::uint64_t>& entries) {
    std::string bytes(entries.size() * sizeof(std::uint64_t), '\0');
    if (!entries.empty()) {
        std::memcpy(bytes.data(), entries.data(), bytes.size());
    }
    EXPECT_TRUE(writeFile(dir.file("pagemap"), bytes));
    return UniqueFd(::open(dir.file("pagemap").c_str(), O_RDONLY | O_CLOEXEC));
}

TEST(MappedPages, JudgesEveryPageOfTheMapping) {
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    const std::uint64_t file = kPresent | kFile;
    const std::uint64_t copy = kPresent;
    // Pages 0 to 3 of the file; the mapping is pages 1 and 2, or as given.
    struct PagesCase {
        const char* name;
        std::vector<std::uint64_t> entries;
        std::uint64_t firstPage;
        std::uint64_t pages;
        OSStatus status;
    };
    std::vector<std::uint64_t> large(3000, file);
    large.back() = copy;  // past the first read
    const std::vector<PagesCase> cases = {
        {"all the file's", {copy, file, file, copy}, 1, 2, kStatusSuccess},
        {"untouched pages", {0, 0, 0, 0}, 1, 2, kStatusSuccess},
        {"a private copy", {file, file, copy, file}, 1, 2, kStatusStaticCodeNotFound},
        {"a swapped copy", {file, kSwapped, file, file}, 1, 2, kStatusStaticCodeNotFound},
        {"a copy in a later read", large, 0, 3000, kStatusStaticCodeNotFound},
        {"the same, one page short of it", large, 0, 2999, kStatusSuccess},
        {"entries end inside the mapping", {file, file}, 1, 2, kStatusNoSuchCode},
        {"no entries at all", {}, 0, 1, kStatusNoSuchCode},
    };
    for (const PagesCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        UniqueFd fd = pagemapFile(dir, c.entries);
        ASSERT_TRUE(fd.valid());
        Mapping mapping;
        mapping.start = c.firstPage * page;
        mapping.end = (c.firstPage + c.pages) * page;
        mapping.executable = true;
        EXPECT_EQ(checkMappedPages(fd.get(), mapping, Clock::now() + std::chrono::seconds(10)),
                  c.status);
    }
    TempDir dir;
    UniqueFd fd = pagemapFile(dir, {file, file});
    Mapping mapping;
    mapping.start = 0;
    mapping.end = 2 * page;
    EXPECT_EQ(checkMappedPages(fd.get(), mapping, Clock::now() - std::chrono::seconds(1)),
              kStatusTooBig);
}

// The kernel's own pagemap: a page of a file mapped r-x is the file's until it is written,
// whether the kernel scans the pages or their entries are read.
TEST(MappedPages, SeesAPageWrittenInPlace) {
    for (const PagesSource source : {PagesSource::kernelScan, PagesSource::entries}) {
        SCOPED_TRACE(source == PagesSource::kernelScan ? "kernel scan" : "entries");
        TempDir dir;
        const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        ASSERT_TRUE(writeFile(dir.file("code"), std::string(2 * page, '\xc3')));
        UniqueFd file(::open(dir.file("code").c_str(), O_RDONLY | O_CLOEXEC));
        void* code = ::mmap(nullptr, 2 * page, PROT_READ | PROT_EXEC, MAP_PRIVATE, file.get(), 0);
        ASSERT_NE(code, MAP_FAILED);
        auto* bytes = static_cast<volatile unsigned char*>(code);
        EXPECT_EQ(bytes[0] + bytes[page], 2 * 0xc3);  // both pages present

        UniqueFd pagemap(::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(pagemap.valid());
        Mapping mapping;
        mapping.start = reinterpret_cast<std::uintptr_t>(code);
        mapping.end = mapping.start + 2 * page;
        mapping.executable = true;
        const auto later = Clock::now() + std::chrono::seconds(10);
        EXPECT_EQ(checkMappedPages(pagemap.get(), mapping, later, source), kStatusSuccess);

        // The same byte written back: the content is the file's, the page no longer is.
        ASSERT_EQ(::mprotect(code, page, PROT_READ | PROT_WRITE), 0);
        bytes[page - 1] = bytes[page - 1];
        ASSERT_EQ(::mprotect(code, page, PROT_READ | PROT_EXEC), 0);
        EXPECT_EQ(checkMappedPages(pagemap.get(), mapping, later, source),
                  kStatusStaticCodeNotFound);
        // Only that page: the other one is still the file's.
        Mapping rest = mapping;
        rest.start += page;
        EXPECT_EQ(checkMappedPages(pagemap.get(), rest, later, source), kStatusSuccess);
        ::munmap(code, 2 * page);
    }
}

TEST(MapsFile, StopsReadingPastTheLimit) {
    const std::string code = "00400000-00401000 r-xp 00000000 fe:00 1 /bin/x\n";
    const std::string data = "00401000-00402000 rw-p 00001000 fe:00 1 /bin/x\n";
    TempDir dir;
    // A bad line after the limit is never reached.
    ASSERT_TRUE(writeFile(dir.file("maps"), code + data + code + code + "garbage\n"));
    UniqueFd dirFd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const std::optional<std::vector<Mapping>> two = readExecutableMappings(dirFd.get(), 1).value;
    ASSERT_TRUE(two);
    EXPECT_EQ(two->size(), 2u);
    EXPECT_FALSE(readExecutableMappings(dirFd.get(), 3).value);
}

// The kernel's query and the text name the same executable mappings, down to the name of a
// file unlinked since it was mapped and code with no file behind it; only the [vsyscall]
// page, outside the process's own address space, is the text's alone.
TEST(MapsFile, KernelQueryAndTextAgree) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    void* anonymous =
        ::mmap(nullptr, page, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(anonymous, MAP_FAILED);
    TempDir dir;
    ASSERT_TRUE(writeFile(dir.file("gone"), std::string(page, 'x')));
    UniqueFd file(::open(dir.file("gone").c_str(), O_RDONLY | O_CLOEXEC));
    void* unlinked = ::mmap(nullptr, page, PROT_READ | PROT_EXEC, MAP_PRIVATE, file.get(), 0);
    ASSERT_NE(unlinked, MAP_FAILED);
    ASSERT_EQ(::unlink(dir.file("gone").c_str()), 0);

    UniqueFd self(::open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const auto query = readExecutableMappings(self.get(), SIZE_MAX, MapsSource::kernelQuery).value;
    const auto text = readExecutableMappings(self.get(), SIZE_MAX, MapsSource::text).value;
    ::munmap(anonymous, page);
    ::munmap(unlinked, page);
    ASSERT_TRUE(query);
    ASSERT_TRUE(text);
    std::vector<Mapping> expected;
    for (const Mapping& mapping : *text) {
        if (mapping.path != "[vsyscall]") {
            expected.push_back(mapping);
        }
    }
    ASSERT_EQ(query->size(), expected.size());
    bool sawAnonymous = false;
    bool sawUnlinked = false;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const Mapping& a = (*query)[i];
        const Mapping& b = expected[i];
        EXPECT_EQ(a.start, b.start);
        EXPECT_EQ(a.end, b.end);
        EXPECT_TRUE(a.executable);
        EXPECT_EQ(a.device, b.device);
        EXPECT_EQ(a.inode, b.inode);
        EXPECT_EQ(a.path, b.path);
        sawAnonymous |=
            a.start == reinterpret_cast<std::uintptr_t>(anonymous) && isAnonymousCode(a);
        sawUnlinked |=
            a.start == reinterpret_cast<std::uintptr_t>(unlinked) && a.path.ends_with(" (deleted)");
    }
    EXPECT_TRUE(sawAnonymous);
    EXPECT_TRUE(sawUnlinked);

    // A limit stops the query as it stops the text: one beyond it comes back.
    const auto one = readExecutableMappings(self.get(), 1, MapsSource::kernelQuery).value;
    ASSERT_TRUE(one);
    EXPECT_EQ(one->size(), 2u);
}

// However much a caller maps, the check ends early: at the mappings bound, before any file
// is opened, and at its deadline, whatever it was judging.
TEST(RunningCodeBounds, RefusesTooManyMappingsAndAPassedDeadline) {
    struct stat exe {};
    ASSERT_EQ(::stat("/proc/self/exe", &exe), 0);
    const auto later = Clock::now() + std::chrono::seconds(10);

    // A maps file of more executable mappings than the bound; none of them exists.
    TempDir dir;
    std::string maps;
    for (std::size_t i = 0; i <= quillfen::kMaxExecutableMappings; ++i) {
        maps += "7f0000000000-7f0000001000 r-xp 00000000 fe:00 " + std::to_string(i + 1) +
                " /usr/lib/f" + std::to_string(i) + "\n";
    }
    ASSERT_TRUE(writeFile(dir.file("maps"), maps));
    UniqueFd fake(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_EQ(
        checkRunningCode(fake.get(), exe, nullptr, nullptr, later, makeVerificationCaches().get()),
        kStatusTooBig);

    // This process, judged in full, then with its time already spent.
    UniqueFd self(::open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const OSStatus inFull =
        checkRunningCode(self.get(), exe, nullptr, nullptr, later, makeVerificationCaches().get());
    EXPECT_NE(inFull, kStatusTooBig);
    EXPECT_EQ(checkRunningCode(self.get(), exe, nullptr, nullptr, Clock::now(),
                               makeVerificationCaches().get()),
              kStatusTooBig);
}

// The kernel's path of an open file descriptor, " (deleted)" included.
std::string pathOf(int fd) {
    char target[PATH_MAX] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), target, sizeof(target) - 1);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

// A library of root's in a directory of root's alone, made under /run (root's, 0755, as is
// everything above it) so that where the build tree lies does not matter.
TEST(SystemFile, JudgesAnUnlinkedFileByItsFormerDirectory) {
    std::string where = "/run/quillfen-unlinked.XXXXXX";
    ASSERT_NE(::mkdtemp(where.data()), nullptr) << std::strerror(errno);
    const std::string library = where + "/libx.so";
    const std::string covered = where + "/covered";
    struct Remove {
        std::string library;
        std::string covered;
        std::string where;
        ~Remove() {
            ::unlink(library.c_str());
            ::unlink((library + ".new").c_str());
            ::rmdir(covered.c_str());
            ::rmdir(where.c_str());
        }
    } remove{library, covered, where};
    ASSERT_EQ(::chmod(where.c_str(), 0755), 0);
    ASSERT_TRUE(writeFile(library, "x"));
    ASSERT_EQ(::chmod(library.c_str(), 0644), 0);
    UniqueFd fd(::open(library.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat linked {};
    ASSERT_EQ(::fstat(fd.get(), &linked), 0);
    ASSERT_TRUE(isSystemFile(pathOf(fd.get()), linked)) << where;

    // Replaced by rename, as a package manager does.
    ASSERT_TRUE(writeFile(library + ".new", "y"));
    ASSERT_EQ(::rename((library + ".new").c_str(), library.c_str()), 0);
    struct stat unlinked {};
    ASSERT_EQ(::fstat(fd.get(), &unlinked), 0);
    const std::string deletedPath = pathOf(fd.get());
    ASSERT_EQ(unlinked.st_nlink, 0u);
    ASSERT_EQ(deletedPath, library + " (deleted)");

    struct stat groupWritable = unlinked;
    groupWritable.st_mode |= S_IWGRP;
    struct stat userOwned = unlinked;
    userOwned.st_uid = 65534;
    struct stat otherDevice = unlinked;
    otherDevice.st_dev = unlinked.st_dev + 1;
    struct SystemCase {
        const char* name;
        std::string path;
        const struct stat* file;
        bool admitted;
    };
    const std::vector<SystemCase> cases = {
        {"unlinked from a system directory", deletedPath, &unlinked, true},
        {"without the kernel's suffix", library, &unlinked, false},
        {"still linked, with the suffix", deletedPath, &linked, false},
        {"group-writable", deletedPath, &groupWritable, false},
        {"owned by another user", deletedPath, &userOwned, false},
        {"from a directory on another device", deletedPath, &otherDevice, false},
        {"from /tmp", "/tmp/libx.so (deleted)", &unlinked, false},
        {"the suffix alone", " (deleted)", &unlinked, false},
        {"a directory with the suffix", where + "/ (deleted)", &unlinked, false},
    };
    for (const SystemCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isSystemFile(c.path, *c.file), c.admitted) << c.path;
    }

    // The same with real devices, in a mount namespace of its own: a library unlinked from a
    // tmpfs whose directory another tmpfs has covered since. The kernel still names the file
    // by the covered path; the directory found there is another device's, and says nothing.
    ASSERT_EQ(::mkdir(covered.c_str(), 0755), 0);
    const bool ranCovered = testing::runInPidNamespace([&covered] {
        ASSERT_EQ(::mount("tmpfs", covered.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"), 0);
        const std::string inside = covered + "/libx.so";
        ASSERT_TRUE(writeFile(inside, "x"));
        ASSERT_EQ(::chmod(inside.c_str(), 0644), 0);
        UniqueFd mapped(::open(inside.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_EQ(::unlink(inside.c_str()), 0);
        struct stat gone {};
        ASSERT_EQ(::fstat(mapped.get(), &gone), 0);
        ASSERT_EQ(pathOf(mapped.get()), inside + " (deleted)");
        EXPECT_TRUE(isSystemFile(inside + " (deleted)", gone));
        ASSERT_EQ(::mount("tmpfs", covered.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"), 0);
        ASSERT_EQ(pathOf(mapped.get()), inside + " (deleted)");
        EXPECT_FALSE(isSystemFile(inside + " (deleted)", gone));
    });
    EXPECT_TRUE(ranCovered);

    // Once its directory is gone too, nothing says whose the file was.
    ::unlink(library.c_str());
    ASSERT_EQ(::rmdir(covered.c_str()), 0);
    ASSERT_EQ(::rmdir(where.c_str()), 0);
    EXPECT_FALSE(isSystemFile(deletedPath, unlinked));
}

}  // namespace
}  // namespace quillfen::platform
