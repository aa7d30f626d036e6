// Serving one exec request: validate it, run the tool, answer with the exec response.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "exec/tool_result.h"

namespace quillfen {

// A request that passed every check, ready for runTool.
struct ExecRequest {
    std::string path;
    std::vector<std::string> args;
    std::int64_t timeout = 0;  // seconds, already clamped
};

// Everything before the run, the executable check included: the validated request, or
// the rejection to answer with. Runs nothing and logs nothing, so it can be fuzzed.
std::variant<ExecRequest, ToolResult> validateExecRequest(std::string_view line);

// Takes the whole request line (it begins with "{"); returns the exec response text,
// without a line terminator. Never fails: every outcome is a response.
std::string processExecRequest(std::string_view line);

}  // namespace quillfen
