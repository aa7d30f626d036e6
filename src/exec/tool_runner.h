// Running one tool to its end under a deadline, with its output captured: in one call, or
// step by step (start, wait until the deadline, kill, collect).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "exec/tool_result.h"
#include "platform/process_control.h"
#include "util/unique_fd.h"

namespace quillfen {

// Runs path (also its argv[0]) with args; kills it once timeout seconds have passed.
// Every failure is reported inside the result, with status -1.
// The tool and every process it started are killed at the deadline; a killed tool that
// cannot be reaped within kReapWaitSeconds is answered for as killed and reaped later.
ToolResult runTool(const std::string& path, const std::vector<std::string>& args,
                   std::int64_t timeout);

// A tool started and not yet reaped, with its capture files.
struct RunningTool {
    std::string failure;  // why it could not start; then nothing else is set
    pid_t pid = 0;
    UniqueFd stdoutFd;
    UniqueFd stderrFd;
    UniqueFd pidFd;
    // What lived under the daemon before the tool started: a time-out spares it.
    std::vector<platform::ProcessIdentity> earlier;
    std::int64_t timeout = 0;
    std::chrono::steady_clock::time_point deadline;
    bool endSeen = false;
    bool killed = false;
};

// How a wait ended: the tool reaped (with its wait status), the time passed with the tool
// still there, or waitpid failed (failure set).
struct ToolWait {
    bool ended = false;
    int waitStatus = 0;
    std::string failure;
};

// Spawns the tool, its deadline counted from now; `failure` says why it did not start.
RunningTool startTool(const std::string& path, const std::vector<std::string>& args,
                      std::int64_t timeout);

// Polls the tool until it is reaped or `until` has passed, reaping what it leaves meanwhile.
ToolWait waitForToolUntil(RunningTool* tool, std::chrono::steady_clock::time_point until);

// Kills the tool and all that it started, then waits kReapWaitSeconds at most for it.
ToolWait killTool(RunningTool* tool);

// The reply for the run: the captured streams and the status or note of how it ended.
ToolResult collectTool(const RunningTool& tool, const ToolWait& wait);

}  // namespace quillfen
