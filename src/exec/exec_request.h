// Serving one exec request: validate it, run the tool, answer with the exec response.
#pragma once

#include <string>
#include <string_view>

namespace quillfen {

// Takes the whole request line (it begins with "{"); returns the exec response text,
// without a line terminator. Never fails: every outcome is a response.
std::string processExecRequest(std::string_view line);

}  // namespace quillfen
