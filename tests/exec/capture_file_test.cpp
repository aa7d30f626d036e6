// Capture files: made unlinked, read back from offset 0 up to the output cap.
#include "exec/capture_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <string>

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

TEST(ReadOutputFileOffset, StopsReadingOnceTheCapIsReached) {
    UniqueFd fd(makeAnonymousTempFile());
    ASSERT_TRUE(fd.valid());
    writeAll(fd.get(), std::string(kCap + 100000, 'x'));
    readOutputFile(fd.get());
    // Reads go by position: the offset stays where the writer left it.
    EXPECT_EQ(lseek(fd.get(), 0, SEEK_CUR), static_cast<off_t>(kCap + 100000));
    off_t furthest = 0;
    readOutputFileFrom(
        [&](char* buffer, std::size_t size, off_t offset) {
            furthest = std::max(furthest, offset + static_cast<off_t>(size));
            return pread(fd.get(), buffer, size, offset);
        },
        kCap + 100000);
    EXPECT_EQ(furthest, static_cast<off_t>(kCap)) << "nothing past the cap is read";
}

// A file larger than the cap, handed out in short pieces of an awkward size: the pieces
// never land on the cap, so only the reader's own limit keeps the text to it.
TEST(ReadOutputFileOffset, ShortReadsStillGiveExactlyTheCap) {
    const std::string file(2 * kCap, 'x');
    for (const std::size_t piece : {std::size_t{1000}, std::size_t{4097}, std::size_t{16383}}) {
        const std::string text = readOutputFileFrom(
            [&](char* buffer, std::size_t size, off_t offset) -> ssize_t {
                const std::size_t at = static_cast<std::size_t>(offset);
                const std::size_t n = std::min({size, piece, file.size() - at});
                std::memcpy(buffer, file.data() + at, n);
                return static_cast<ssize_t>(n);
            },
            file.size());
        EXPECT_EQ(text.size(), kCap) << "pieces of " << piece;
    }
}

TEST(ReadOutputFileOffset, FailingReadEndsWithEmptyText) {
    // A descriptor open for writing only: every read fails.
    UniqueFd fd(open("/dev/null", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    EXPECT_EQ(readOutputFile(fd.get()), "");
}

}  // namespace
}  // namespace quillfen
