// runTool: spawn one tool with a fixed environment and captured output, poll it to its
// end, kill it once at the deadline, and turn the outcome into a ToolResult; each step
// on its own, so that a test can put a race between two of them.
#include "exec/tool_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "base/constants.h"
#include "exec/capture_file.h"
#include "platform/process_control.h"
#include "util/unique_fd.h"

namespace quillfen {

namespace {

constexpr char kCaptureFilesFailedMessage[] = "fichiers temporaires impossibles à créer";
constexpr char kSpawnFailedPrefix[] = "lancement impossible : ";
constexpr char kWaitFailedPrefix[] = "waitpid a échoué, errno ";
constexpr char kTimeoutNotePrefix[] = "\n[QuillfenHelper] délai de ";
constexpr char kTimeoutNoteSuffix[] = " s dépassé : commande arrêtée";
constexpr char kSignalNotePrefix[] = "\n[QuillfenHelper] commande interrompue par le signal ";

constexpr char kToolEnvironment[] = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";
constexpr int kPollPauseMilliseconds = 50;
constexpr useconds_t kPollPauseMicroseconds = 50000;

struct SpawnFileActions {
    SpawnFileActions() { posix_spawn_file_actions_init(&value); }
    ~SpawnFileActions() { posix_spawn_file_actions_destroy(&value); }
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;
    posix_spawn_file_actions_t value;
};

struct SpawnAttributes {
    SpawnAttributes() { posix_spawnattr_init(&value); }
    ~SpawnAttributes() { posix_spawnattr_destroy(&value); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t value;
};

// Waits up to one pause, returning early when the tool ends; true when the pidfd said so.
// pidfd_open needs Linux 5.3; without a pidfd the pause is always the full 50 ms, so the
// end of a tool is noticed up to that much later. A pidfd that has once said so is not
// asked again: it stays readable, and a tool whose end a tracer holds back is not yet
// reaped, so the loop would spin.
bool pauseBetweenPolls(const UniqueFd& pidFd, bool endSeen) {
    if (pidFd.valid() && !endSeen) {
        pollfd entry{pidFd.get(), POLLIN, 0};
        return ::poll(&entry, 1, kPollPauseMilliseconds) > 0;
    }
    ::usleep(kPollPauseMicroseconds);
    return endSeen;
}

}  // namespace

RunningTool startTool(const std::string& path, const std::vector<std::string>& args,
                      std::int64_t timeout) {
    RunningTool tool;
    tool.timeout = timeout;
    // The second file is made even when the first failed, so both outcomes are known.
    int stdoutRaw = makeAnonymousTempFile();
    int stderrRaw = makeAnonymousTempFile();
    // The capture descriptors belong to the tool from here; the owners below are released
    // in the reverse of their order: the attributes first, then the file actions, the
    // environment and the arguments.
    tool.stderrFd.reset(stderrRaw);
    tool.stdoutFd.reset(stdoutRaw);
    if (!tool.stdoutFd.valid() || !tool.stderrFd.valid()) {
        tool.failure = kCaptureFilesFailedMessage;
        return tool;
    }

    // Each entry is taken as a C string, so an embedded NUL cuts it short there.
    std::vector<std::string> argStrings;
    argStrings.reserve(args.size() + 1);
    argStrings.emplace_back(path.c_str());
    for (const std::string& arg : args) {
        argStrings.emplace_back(arg.c_str());
    }
    std::vector<char*> argv;
    argv.reserve(argStrings.size() + 1);
    for (std::string& arg : argStrings) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    std::string pathVariable = kToolEnvironment;
    std::array<char*, 2> envp{pathVariable.data(), nullptr};

    SpawnFileActions actions;
    posix_spawn_file_actions_addopen(&actions.value, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions.value, tool.stdoutFd.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions.value, tool.stderrFd.get(), STDERR_FILENO);
    // The tool never holds the listening socket or the client connection, and gets no
    // signal state of the daemon's.
    SpawnAttributes attributes;
    platform::prepareToolSpawn(&actions.value, &attributes.value);

    // What lives under the daemon now was left by earlier runs; a time-out spares it.
    tool.earlier = platform::listDescendants();
    pid_t pid = 0;
    const int spawnError = ::posix_spawn(&pid, path.c_str(), &actions.value, &attributes.value,
                                         argv.data(), envp.data());
    if (spawnError != 0) {
        tool.failure = std::string(kSpawnFailedPrefix) + std::strerror(spawnError);
        return tool;
    }
    tool.pid = pid;

    // Monotonic, so a change of the system clock neither shortens nor stretches a run.
    tool.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
    // Opened before the first poll: the unreaped tool keeps its pid, so this cannot race.
    tool.pidFd = platform::watchToolEnd(pid);
    return tool;
}

ToolWait waitForToolUntil(RunningTool* tool, std::chrono::steady_clock::time_point until) {
    ToolWait wait;
    for (;;) {
        const pid_t waited = ::waitpid(tool->pid, &wait.waitStatus, WNOHANG);
        const int waitError = waited < 0 ? errno : 0;
        if (waited == tool->pid) {
            wait.ended = true;
            return wait;
        }
        if (waited < 0 && waitError != EINTR) {
            // The tool is left alone: with waitpid broken it could not be reaped anyway.
            wait.failure = std::string(kWaitFailedPrefix) + std::to_string(waitError);
            return wait;
        }
        // What the tool's own processes leave is re-parented to the daemon; a long run
        // must not gather their zombies.
        platform::reapInheritedChildren(tool->pid);
        // Compared only after a poll that found the tool running, so a tool that ended
        // just past its deadline is reported with its own status.
        if (std::chrono::steady_clock::now() > until) {
            return wait;
        }
        tool->endSeen = pauseBetweenPolls(tool->pidFd, tool->endSeen);
    }
}

ToolWait killTool(RunningTool* tool) {
    // The tool first, by the pid that its being unreaped keeps ours; then all that it
    // started, so that nothing of the run outlives the reply.
    ::kill(tool->pid, SIGKILL);
    tool->killed = true;
    const auto reapDeadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(kReapWaitSeconds);
    platform::killDescendantsExcept(tool->earlier, reapDeadline);
    // Still not reaped by then: stuck in the kernel, or its end held back by a tracer. The
    // accept loop reaps it once it has ended.
    return waitForToolUntil(tool, reapDeadline);
}

ToolResult collectTool(const RunningTool& tool, const ToolWait& wait) {
    ToolResult result;
    if (!wait.failure.empty()) {
        result.stderr = wait.failure;
        return result;
    }
    platform::reapInheritedChildren(0);
    result.stdout = readOutputFile(tool.stdoutFd.get());
    result.stderr = readOutputFile(tool.stderrFd.get());
    if (tool.killed) {
        // The flag decides: a tool that ended on its own just before SIGKILL still
        // overran its deadline.
        result.stderr += kTimeoutNotePrefix + std::to_string(tool.timeout) + kTimeoutNoteSuffix;
        result.status = -1;
    } else if ((wait.waitStatus & 0x7f) != 0) {
        result.stderr += kSignalNotePrefix + std::to_string(wait.waitStatus & 0x7f);
        result.status = -1;
    } else {
        result.status = (wait.waitStatus >> 8) & 0xff;
    }
    return result;
}

ToolResult runTool(const std::string& path, const std::vector<std::string>& args,
                   std::int64_t timeout) {
    RunningTool tool = startTool(path, args, timeout);
    if (!tool.failure.empty()) {
        ToolResult result;
        result.stderr = tool.failure;
        return result;
    }
    ToolWait wait = waitForToolUntil(&tool, tool.deadline);
    if (!wait.ended && wait.failure.empty()) {
        wait = killTool(&tool);
    }
    return collectTool(tool, wait);
}

}  // namespace quillfen
