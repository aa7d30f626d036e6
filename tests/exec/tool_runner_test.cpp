// runTool with real tools: exit codes, signals, time-outs, environment, descriptors.
#include "exec/tool_runner.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "base/constants.h"
#include "exec_test_support.h"
#include "util/unique_fd.h"

namespace quillfen {
namespace {

const std::string kBin = QUILLFEN_BIN_DIR;
const std::string kSignalNote = "\n[QuillfenHelper] commande interrompue par le signal ";
const std::string kTimeoutNote = "\n[QuillfenHelper] d\xC3\xA9lai de ";
const std::string kTimeoutNoteEnd =
    " s d\xC3\xA9pass\xC3\xA9 : commande arr\xC3\xAAt\xC3\xA9"
    "e";

// Every run must hand back every descriptor it took: captures, pidfd, spawn objects.
ToolResult runWithoutLeaks(const std::string& path, const std::vector<std::string>& args,
                           std::int64_t timeout = 10) {
    std::set<int> before = test::openDescriptors();
    ToolResult result = runTool(path, args, timeout);
    EXPECT_EQ(test::openDescriptors(), before) << "descriptor leaked running " << path;
    return result;
}

std::vector<std::string> shell(const std::string& script) {
    return {"-c", script};
}

struct RunCase {
    const char* name;
    std::string path;
    std::vector<std::string> args;
    int status;
    std::string stdout;
    std::string stderr;
};

TEST(RunTool, ReportsEachWayATheToolEnds) {
    const RunCase cases[] = {
        {"exit code and both streams", "/bin/sh", shell("printf out; printf err >&2; exit 3"), 3,
         "out", "err"},
        {"exit(-1) keeps the low 8 bits", kBin + "/test-exit-minus-one", {}, 255, "", ""},
        {"terminated from outside", "/bin/sh", shell("printf partial >&2; kill -TERM $$"), -1, "",
         "partial" + kSignalNote + "15"},
        {"killed from outside", "/bin/sh", shell("printf o; kill -KILL $$"), -1, "o",
         kSignalNote + "9"},
        {"only PATH in the environment",
         "/usr/bin/env",
         {},
         0,
         "PATH=/usr/bin:/bin:/usr/sbin:/sbin\n",
         ""},
        {"stdin is /dev/null at end of file", "/bin/sh", shell("wc -c; readlink /proc/$$/fd/0"), 0,
         "0\n/dev/null\n", ""},
        {"argv[0] is the full path",
         kBin + "/test-argv-dump",
         {},
         0,
         kBin + "/test-argv-dump\n",
         ""},
        {"empty, spaced and NUL-cut arguments",
         kBin + "/test-argv-dump",
         {"", "a b", std::string("cut\0here", 8), "\xC3\xA9"},
         0,
         kBin + "/test-argv-dump\n\na b\ncut\n\xC3\xA9\n",
         ""},
        {"output is decoded lossily", "/bin/sh", shell(R"(printf 'a\377b')"), 0,
         "a\xEF\xBF\xBD"
         "b",
         ""},
        {"no such file",
         "/nonexistent/tool",
         {},
         -1,
         "",
         "lancement impossible : No such file or directory"},
    };
    for (const RunCase& c : cases) {
        ToolResult result = runWithoutLeaks(c.path, c.args);
        EXPECT_EQ(result.status, c.status) << c.name;
        EXPECT_EQ(result.stdout, c.stdout) << c.name;
        EXPECT_EQ(result.stderr, c.stderr) << c.name;
    }
}

TEST(RunTool, FileInNoExecutableFormatFailsToStart) {
    test::ScratchDir dir;
    std::string junk = dir.writeFile("junk", "\x01\x02\x03 not a program\n", 0755);
    ToolResult result = runWithoutLeaks(junk, {});
    EXPECT_EQ(result.status, -1);
    EXPECT_EQ(result.stdout, "");
    EXPECT_EQ(result.stderr, "lancement impossible : Exec format error");
}

TEST(RunTool, ToolHoldsOnlyDescriptorsZeroToTwo) {
    // Stand-ins for the listening socket and a client connection, both inheritable.
    int sockets[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
    UniqueFd a(sockets[0]);
    UniqueFd b(sockets[1]);
    UniqueFd high(fcntl(a.get(), F_DUPFD, 900));
    ASSERT_TRUE(high.valid());

    ToolResult result = runWithoutLeaks(kBin + "/test-fd-probe", {});
    EXPECT_EQ(result.status, 0) << "0, 1 or 2 missing";
    EXPECT_EQ(result.stdout, "") << "inherited descriptors";
}

TEST(RunTool, CaptureFilesAreUnlinkedFromTheStart) {
    ToolResult result = runWithoutLeaks("/bin/sh", shell("readlink /proc/$$/fd/1 /proc/$$/fd/2"));
    ASSERT_EQ(result.status, 0) << result.stderr;
    EXPECT_TRUE(std::regex_match(result.stdout,
                                 std::regex(R"((/tmp/QuillfenHelper\.\w{6} \(deleted\)\n){2})")))
        << result.stdout;
}

TEST(RunTool, OutputIsCappedPerStream) {
    const std::size_t cap = kMaxOutputBytes;
    struct {
        std::size_t written;
        std::size_t kept;
    } sizes[] = {{cap, cap}, {cap + 1, cap}};
    for (auto [written, kept] : sizes) {
        std::string n = std::to_string(written);
        ToolResult result = runWithoutLeaks(
            "/bin/sh", shell("yes | head -c " + n + "; yes | head -c " + n + " >&2"));
        ASSERT_EQ(result.status, 0);
        std::string expected;
        while (expected.size() < kept) {
            expected += "y\n";
        }
        expected.resize(kept);
        EXPECT_TRUE(result.stdout == expected) << written << " " << result.stdout.size();
        EXPECT_TRUE(result.stderr == expected) << written << " " << result.stderr.size();
    }
}

TEST(RunTool, KilledToolReportsTimeoutNote) {
    auto start = std::chrono::steady_clock::now();
    ToolResult result = runWithoutLeaks("/bin/sh", shell("printf before; exec sleep 5"), 1);
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result.status, -1);
    EXPECT_EQ(result.stdout, "before");
    EXPECT_EQ(result.stderr, kTimeoutNote + "1" + kTimeoutNoteEnd);
    EXPECT_GE(elapsed.count(), 0.9);
    EXPECT_LT(elapsed.count(), 4.0);
}

TEST(RunTool, TimeoutSparesWhatAnEarlierRunLeftBehind) {
    // In a child that, like the daemon, is the subreaper of what its tools leave.
    const int exitStatus = test::runInChild([] {
        if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
            return 2;
        }
        const ToolResult left = runTool("/bin/sh", shell("/bin/sleep 30 & echo $!"), 10);
        const pid_t leftover = std::atoi(left.stdout.c_str());
        if (left.status != 0 || leftover <= 0) {
            return 3;
        }
        const ToolResult timedOut = runTool("/bin/sleep", {"5"}, 1);
        // Still running: not ended, so not waitable either.
        const bool spared = timedOut.status == -1 && ::kill(leftover, 0) == 0 &&
                            ::waitpid(leftover, nullptr, WNOHANG) == 0;
        ::kill(leftover, SIGKILL);
        ::waitpid(leftover, nullptr, 0);
        return spared ? 0 : 1;
    });
    EXPECT_EQ(exitStatus, 0) << "1: the leftover was killed, 2: no subreaper, 3: no leftover";
}

TEST(RunTool, KilledFlagDecidesEvenWhenTheToolEndsJustBeforeTheKill) {
    // At the deadline the tool is let end on its own, with status 0, before the kill goes
    // out: it still overran, and is reported as killed.
    RunningTool tool = startTool("/bin/sh", shell("sleep 2.5; printf done"), 1);
    ASSERT_EQ(tool.failure, "");
    ToolWait wait = waitForToolUntil(&tool, tool.deadline);
    ASSERT_FALSE(wait.ended);
    siginfo_t info{};
    waitid(P_PID, static_cast<id_t>(tool.pid), &info, WEXITED | WNOWAIT);
    wait = killTool(&tool);
    const ToolResult result = collectTool(tool, wait);
    EXPECT_EQ(result.status, -1);
    EXPECT_EQ(result.stdout, "done");
    EXPECT_EQ(result.stderr, kTimeoutNote + "1" + kTimeoutNoteEnd);
}

TEST(RunTool, TimeoutNoteFollowsCappedStderr) {
    ToolResult result =
        runWithoutLeaks("/bin/sh", shell("yes | head -c 2000000 >&2; exec sleep 5"), 1);
    EXPECT_EQ(result.status, -1);
    std::string note = kTimeoutNote + "1" + kTimeoutNoteEnd;
    ASSERT_EQ(result.stderr.size(), kMaxOutputBytes + note.size());
    EXPECT_EQ(result.stderr.substr(kMaxOutputBytes), note);
}

TEST(RunTool, WaitFailureIsReported) {
    // With SIGCHLD ignored the kernel reaps the tool itself, so waitpid finds no child.
    int exitStatus = test::runInChild([] {
        signal(SIGCHLD, SIG_IGN);
        ToolResult result = runTool("/bin/true", {}, 5);
        return result.status == -1 && result.stdout.empty() &&
                       result.stderr ==
                           "waitpid a \xC3\xA9"
                           "chou\xC3\xA9, errno 10"
                   ? 0
                   : 1;
    });
    EXPECT_EQ(exitStatus, 0);
}

TEST(RunTool, CaptureFilesFailingIsReported) {
    // A private mount namespace with a read-only /tmp: mkstemp fails with EROFS.
    int exitStatus = test::runInChild([] {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/tmp", "tmpfs", MS_RDONLY, nullptr) != 0) {
            return 77;
        }
        std::set<int> before = test::openDescriptors();
        ToolResult result = runTool("/bin/true", {}, 5);
        if (test::openDescriptors() != before) {
            return 2;
        }
        return result.status == -1 && result.stdout.empty() &&
                       result.stderr ==
                           "fichiers temporaires impossibles \xC3\xA0 cr\xC3\xA9"
                           "er"
                   ? 0
                   : 1;
    });
    if (exitStatus == 77) {
        GTEST_SKIP() << "no mount namespace here";
    }
    EXPECT_EQ(exitStatus, 0) << "1: wrong result, 2: descriptor leaked";
}

}  // namespace
}  // namespace quillfen
