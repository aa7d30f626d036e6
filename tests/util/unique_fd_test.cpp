// The descriptor owner keeps errno across its close, so a failure returned past an owner
// reports the errno of the call that failed, not that of the close.
#include "util/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace quillfen {
namespace {

// Closing a number that names no open descriptor fails with EBADF: the close most likely to
// overwrite errno, and one a test can cause at will.
constexpr int kNotOpen = 1000;

TEST(UniqueFd, KeepsTheErrnoOfTheFailedCallAcrossEveryClose) {
    ASSERT_EQ(::fcntl(kNotOpen, F_GETFD), -1);
    struct Case {
        const char* name;
        void (*close)(UniqueFd* fd);
    };
    const Case cases[] = {
        {"destructor", [](UniqueFd* fd) { UniqueFd gone(fd->release()); }},
        {"reset", [](UniqueFd* fd) { fd->reset(); }},
        {"move assignment", [](UniqueFd* fd) { *fd = UniqueFd(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UniqueFd fd(kNotOpen);
        // The call that failed, as a function returning past its owners would leave it.
        errno = 0;
        ASSERT_EQ(::open("/nonexistent/quillfen", O_RDONLY | O_CLOEXEC), -1);
        ASSERT_EQ(errno, ENOENT);
        c.close(&fd);
        EXPECT_FALSE(fd.valid());
        EXPECT_EQ(errno, ENOENT) << std::strerror(errno);
    }
}

}  // namespace
}  // namespace quillfen
