// The whole-buffer write: every byte through a descriptor that takes them in parts, and the
// failing write's errno as the value, so that no caller has to read errno after it.
#include "util/write_all.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

#include "util/unique_fd.h"

namespace quillfen {
namespace {

// A file size limit cuts the first write short at the limit and fails the next with EFBIG:
// a writer that stopped after the short write would report success for half the bytes.
TEST(WriteAll, GoesOnAfterAShortWriteAndReportsTheFailureThatEndsIt) {
    UniqueFd file(::memfd_create("write-all-test", MFD_CLOEXEC));
    ASSERT_TRUE(file.valid());
    constexpr rlim_t kLimit = 4096;
    rlimit previous{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limited{kLimit, previous.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    const int written = writeAll(file.get(), std::string(kLimit + 100, 'q'));
    ::setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previousHandler);
    EXPECT_EQ(written, -EFBIG);
    struct stat st {};
    ASSERT_EQ(::fstat(file.get(), &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(kLimit));
}

TEST(WriteAll, ReturnsTheErrnoOfTheFailedWrite) {
    // A pipe with no reader: EPIPE, not the signal that would end the test.
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd writeEnd(fds[1]);
    ::close(fds[0]);
    UniqueFd readOnly(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(readOnly.valid());
    struct Case {
        const char* name;
        int fd;
        int expected;
    };
    const Case cases[] = {
        {"no reader", writeEnd.get(), -EPIPE},
        {"opened for reading only", readOnly.get(), -EBADF},
        {"descriptor not open", 1000, -EBADF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        errno = 0;
        EXPECT_EQ(writeAll(c.fd, "bytes"), c.expected);
    }
    // Nothing to write is no failure, whatever the descriptor.
    EXPECT_EQ(writeAll(1000, ""), 0);
    std::signal(SIGPIPE, previous);
}

}  // namespace
}  // namespace quillfen
