// The outcome of one exec request, as the client receives it.
#pragma once

#include <cstdint>
#include <string>

namespace quillfen {

struct ToolResult {
    std::int32_t status = -1;  // exit code 0..255, or -1
    std::string stdout;        // UTF-8 text
    std::string stderr;        // UTF-8 text
};

}  // namespace quillfen
