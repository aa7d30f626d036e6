// Start-up failures, in a forked child on temporary paths: the exit status, the one
// reason logged, and a socket file left as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "base/constants.h"
#include "daemon/startup.h"
#include "support/test_files.h"

namespace quillfen {
namespace {

using namespace testing;

struct Outcome {
    std::optional<int> exitStatus;
    std::string log;
};

// Runs start-up in a forked child with its standard error on a pipe.
Outcome startInChild(std::string_view requirementText, const std::string& socketPath) {
    Outcome outcome;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2";
        return outcome;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], STDERR_FILENO);
        ::alarm(20);  // a start-up that wrongly succeeds must not outlive the test
        ::_exit(runDaemon(requirementText, socketPath));
    }
    ::close(fds[1]);
    UniqueFd log(fds[0]);
    outcome.log = readToEof(log.get(), Seconds(30)).value_or("<no end of log>");
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) {
        outcome.exitStatus = WEXITSTATUS(status);
    }
    return outcome;
}

TEST(StartUp, FailsWithExitStatusOneAndOnlyTheReasonLogged) {
    struct Case {
        const char* name;
        std::string_view requirement;
        std::string relativePath;
        std::string_view log;
    };
    const Case cases[] = {
        {"requirement that does not compile", "identifier", "helper.sock",
         "QuillfenHelper: exigence de signature invalide, OSStatus -67052\n"},
        {"requirement with a dangling and", "identifier \"quillfen\" and", "helper.sock",
         "QuillfenHelper: exigence de signature invalide, OSStatus -67052\n"},
        {"path that cannot be bound", kClientRequirementText, "missing/helper.sock",
         "QuillfenHelper: bind() a échoué, errno 2\n"},
        {"path too long", kClientRequirementText, std::string(90, 'a'),
         "QuillfenHelper: chemin du socket trop long\n"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const Outcome outcome = startInChild(c.requirement, dir.file(c.relativePath));
        EXPECT_EQ(outcome.exitStatus, 1) << c.name;
        EXPECT_EQ(outcome.log, c.log) << c.name;
    }
}

TEST(StartUp, BadRequirementLeavesOldSocketFileInPlace) {
    TempDir dir;
    const std::string path = dir.file("helper.sock");
    ASSERT_TRUE(writeFile(path, "ancien"));
    const Outcome outcome = startInChild("identifier", path);
    EXPECT_EQ(outcome.exitStatus, 1);
    EXPECT_EQ(readFile(path), "ancien");
}

}  // namespace
}  // namespace quillfen
