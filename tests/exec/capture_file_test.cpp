// Capture files: made unlinked, read back from offset 0 up to the output cap.
#include "exec/capture_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "base/constants.h"
#include "util/unique_fd.h"

namespace quillfen {
namespace {

const std::string kFFFD = "\xEF\xBF\xBD";

void writeAll(int fd, const std::string& bytes) {
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

std::string linkTarget(int fd) {
    char target[4096] = {};
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    return n < 0 ? "" : std::string(target, static_cast<std::size_t>(n));
}

TEST(MakeAnonymousTempFile, GivesDistinctReadWriteFilesWithNoNameLeft) {
    UniqueFd first(makeAnonymousTempFile());
    UniqueFd second(makeAnonymousTempFile());
    ASSERT_TRUE(first.valid());
    ASSERT_TRUE(second.valid());

    struct stat a {};
    struct stat b {};
    ASSERT_EQ(fstat(first.get(), &a), 0);
    ASSERT_EQ(fstat(second.get(), &b), 0);
    EXPECT_NE(a.st_ino, b.st_ino);
    for (const struct stat& st : {a, b}) {
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_nlink, 0u) << "the name must be gone at once";
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    for (const UniqueFd* fd : {&first, &second}) {
        EXPECT_EQ(fcntl(fd->get(), F_GETFL) & O_ACCMODE, O_RDWR);
        std::string target = linkTarget(fd->get());
        EXPECT_TRUE(
            std::regex_match(target, std::regex(R"(/tmp/QuillfenHelper\.\w{6} \(deleted\))")))
            << target;
        std::string name = target.substr(0, target.find(' '));
        EXPECT_NE(access(name.c_str(), F_OK), 0) << name;
    }
}

struct ReadCase {
    const char* name;
    std::string content;
    std::string expected;
};

void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.name;
}

class ReadOutputFile : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadOutputFile, KeepsAtMostTheCapAndDecodesLossily) {
    const ReadCase& c = GetParam();
    UniqueFd fd(makeAnonymousTempFile());
    ASSERT_TRUE(fd.valid());
    writeAll(fd.get(), c.content);
    std::string text = readOutputFile(fd.get());
    EXPECT_EQ(text.size(), c.expected.size());
    EXPECT_TRUE(text == c.expected);  // no dump of a megabyte on failure
}

const std::size_t kCap = kMaxOutputBytes;

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadOutputFile,
    ::testing::Values(
        ReadCase{"empty", "", ""}, ReadCase{"short", "hello\n", "hello\n"},
        ReadCase{"nul_kept", std::string("a\0b", 3), std::string("a\0b", 3)},
        ReadCase{"invalid_bytes",
                 "a\xFF"
                 "b\xC3",
                 "a" + kFFFD + "b" + kFFFD},
        ReadCase{"one_chunk_and_a_byte", std::string(16385, 'c'), std::string(16385, 'c')},
        ReadCase{"exactly_the_cap", std::string(kCap, 'x'), std::string(kCap, 'x')},
        ReadCase{"one_over_the_cap", std::string(kCap + 1, 'x'), std::string(kCap, 'x')},
        ReadCase{"far_over_the_cap", std::string(3 * kCap + 7, 'x'), std::string(kCap, 'x')},
        ReadCase{"char_cut_by_the_cap", std::string(kCap - 1, 'x') + "\xC3\xA9",
                 std::string(kCap - 1, 'x') + kFFFD}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return info.param.name; });

TEST(ReadOutputFileOffset, ReadsFromTheStartWhateverTheOffset) {
    UniqueFd fd(makeAnonymousTempFile());
    ASSERT_TRUE(fd.valid());
    writeAll(fd.get(), "hello world");
    EXPECT_EQ(readOutputFile(fd.get()), "hello world");  // offset stood at the end
    lseek(fd.get(), 4, SEEK_SET);
    EXPECT_EQ(readOutputFile(fd.get()), "hello world");
    EXPECT_NE(fcntl(fd.get(), F_GETFD), -1) << "the descriptor stays open";
}

// Which of the file's pages the page cache holds; mapping the file reads none of them.
std::vector<bool> cachedPages(int fd, std::size_t size) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> resident((size + page - 1) / page);
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    EXPECT_NE(map, MAP_FAILED) << std::strerror(errno);
    if (map == MAP_FAILED) {
        return {};
    }
    EXPECT_EQ(::mincore(map, size, resident.data()), 0) << std::strerror(errno);
    ::munmap(map, size);
    std::vector<bool> cached;
    for (const unsigned char r : resident) {
        cached.push_back((r & 1) != 0);
    }
    return cached;
}

TEST(ReadOutputFileOffset, StopsReadingOnceTheCapIsReached) {
    UniqueFd fd(makeAnonymousTempFile());
    ASSERT_TRUE(fd.valid());
    const std::size_t size = kCap + 100000;
    writeAll(fd.get(), std::string(size, 'x'));
    readOutputFile(fd.get());
    // Reads go by position: the offset stays where the writer left it.
    EXPECT_EQ(lseek(fd.get(), 0, SEEK_CUR), static_cast<off_t>(size));

    // The page cache tells what was read: emptied of the file and with read-ahead off, it
    // then holds the pages that the reads asked for and no others.
    ASSERT_EQ(fsync(fd.get()), 0);
    ASSERT_EQ(posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED), 0);
    ASSERT_EQ(posix_fadvise(fd.get(), 0, 0, POSIX_FADV_RANDOM), 0);
    const std::vector<bool> before = cachedPages(fd.get(), size);
    if (std::count(before.begin(), before.end(), true) != 0) {
        GTEST_SKIP() << "the page cache keeps /tmp's files (tmpfs): nothing to tell reads by";
    }
    EXPECT_EQ(readOutputFile(fd.get()).size(), kCap);
    const std::vector<bool> after = cachedPages(fd.get(), size);
    const std::size_t capPages = kCap / static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    ASSERT_GT(after.size(), capPages);
    EXPECT_EQ(static_cast<std::size_t>(std::count(after.begin(), after.begin() + capPages, true)),
              capPages);
    EXPECT_EQ(std::count(after.begin() + capPages, after.end(), true), 0)
        << "nothing past the cap is read";
}

// Mappings that alternate between two protections, so that each page is a line of
// /proc/self/maps of its own: enough of them make the file longer than the cap.
struct ManyMappings {
    static constexpr std::size_t kPages = 32768;
    std::size_t length = kPages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    void* base = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ManyMappings() {
        const std::size_t page = length / kPages;
        for (std::size_t i = 0; base != MAP_FAILED && i < kPages; i += 2) {
            ::mprotect(static_cast<char*>(base) + i * page, page, PROT_NONE);
        }
    }
    ManyMappings(const ManyMappings&) = delete;
    ManyMappings& operator=(const ManyMappings&) = delete;
    ~ManyMappings() {
        if (base != MAP_FAILED) {
            ::munmap(base, length);
        }
    }
};

// A file larger than the cap, handed out in short pieces of an awkward size: the pieces
// never land on the cap, so only the reader's own limit keeps the text to it. The kernel
// gives /proc/self/maps out a page at most per read, cut at the end of a line.
TEST(ReadOutputFileOffset, ShortReadsStillGiveExactlyTheCap) {
    const ManyMappings mappings;
    ASSERT_NE(mappings.base, MAP_FAILED) << std::strerror(errno);
    UniqueFd fd(open("/proc/self/maps", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    std::string piece(16384, '\0');
    const ssize_t first = pread(fd.get(), piece.data(), piece.size(), 0);
    ASSERT_GT(first, 0);
    ASSERT_LT(static_cast<std::size_t>(first), piece.size()) << "a short read";
    ASSERT_NE(kCap % static_cast<std::size_t>(first), 0u) << "of an awkward size";
    const std::string text = readOutputFile(fd.get());
    EXPECT_EQ(text.size(), kCap) << "pieces of " << first;
}

TEST(ReadOutputFileOffset, FailingReadEndsWithEmptyText) {
    // A descriptor open for writing only: every read fails.
    UniqueFd fd(open("/dev/null", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    EXPECT_EQ(readOutputFile(fd.get()), "");
}

}  // namespace
}  // namespace quillfen
