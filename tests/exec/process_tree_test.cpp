// Reaping what the daemon inherits while a tool runs, with forked children as the tool and a
// leftover.
#include "platform/process_control.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

#include "exec_test_support.h"

namespace quillfen {
namespace {

using platform::reapInheritedChildren;

// Blocks until the child has ended, leaving it unreaped.
bool waitUntilEnded(pid_t child) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) == 0;
}

TEST(ReapInheritedChildren, ReapsLeftoversButLeavesTheToolToItsOwnWait) {
    // In a child, so that no other process of the test is among its children.
    const int exitStatus = test::runInChild([] {
        int release[2];
        if (::pipe(release) != 0) {
            return 2;
        }
        // The tool runs until the pipe is closed, then exits with 7.
        const pid_t tool = ::fork();
        if (tool == 0) {
            char byte = 0;
            ::close(release[1]);
            ::_exit(::read(release[0], &byte, 1) == 0 ? 7 : 8);
        }
        ::close(release[0]);
        const pid_t leftover = ::fork();
        if (leftover == 0) {
            ::_exit(0);
        }
        if (tool < 0 || leftover < 0 || !waitUntilEnded(leftover)) {
            return 2;
        }
        reapInheritedChildren(tool);
        if (::waitpid(leftover, nullptr, WNOHANG) != -1 || errno != ECHILD) {
            return 3;
        }
        ::close(release[1]);
        if (!waitUntilEnded(tool)) {
            return 2;
        }
        // The tool has ended too, and only its own wait may take it, with its status.
        reapInheritedChildren(tool);
        int status = 0;
        if (::waitpid(tool, &status, WNOHANG) != tool) {
            return 1;
        }
        return WIFEXITED(status) && WEXITSTATUS(status) == 7 ? 0 : 4;
    });
    EXPECT_EQ(exitStatus, 0) << "1: the tool was reaped, 3: the leftover was not, 4: wrong status"
                                ", 2: no fixture";
}

}  // namespace
}  // namespace quillfen
