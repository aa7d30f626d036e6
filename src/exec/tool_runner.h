// Running one tool to its end under a deadline, with its output captured.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "exec/tool_result.h"

namespace quillfen {

// Runs path (also its argv[0]) with args; kills it once timeout seconds have passed.
// Every failure is reported inside the result, with status -1.
ToolResult runTool(const std::string& path, const std::vector<std::string>& args,
                   std::int64_t timeout);

}  // namespace quillfen
