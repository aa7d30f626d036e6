// Running one tool to its end under a deadline, with its output captured.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "exec/tool_result.h"

namespace quillfen {

// Runs path (also its argv[0]) with args; kills it once timeout seconds have passed.
// Every failure is reported inside the result, with status -1.
// The tool and every process it started are killed at the deadline; a killed tool that
// cannot be reaped within kReapWaitSeconds is answered for as killed and reaped later.
ToolResult runTool(const std::string& path, const std::vector<std::string>& args,
                   std::int64_t timeout);

// runTool with a step of the caller's run at the deadline, just before the kill: lets a
// test put the races around the deadline exactly where it wants them.
ToolResult runToolWith(const std::string& path, const std::vector<std::string>& args,
                       std::int64_t timeout, const std::function<void(pid_t tool)>& atDeadline);

}  // namespace quillfen
