// The JSON object that answers every exec request, run or rejected.
#pragma once

#include <string>

#include "exec/tool_result.h"

namespace quillfen {

// Compact JSON with "status", "stdout" and "stderr", on one line and without a line
// terminator; a fixed fallback object when the result cannot be encoded.
std::string makeExecResponse(const ToolResult& result);

}  // namespace quillfen
