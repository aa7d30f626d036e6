// Encoding a ToolResult as the one-line JSON exec response.
#include "exec/exec_response.h"

#include <nlohmann/json.hpp>

#include <string>

#include "text/utf8.h"

namespace quillfen {

namespace {
constexpr char kFallbackResponse[] =
    "{\"status\":-1,\"stdout\":\"\",\"stderr\":\"réponse impossible à encoder\"}";
}  // namespace

std::string makeExecResponse(const ToolResult& result) {
    nlohmann::json object = {
        {"status", result.status},
        {"stdout", result.stdout},
        {"stderr", result.stderr},
    };
    std::string text;
    try {
        // dump() with no indent is compact and escapes every control character.
        text = object.dump();
    } catch (const nlohmann::json::exception&) {
        // Invalid UTF-8 in a text (type_error 316).
        return kFallbackResponse;
    }
    if (!isValidUtf8(text)) {
        return kFallbackResponse;
    }
    return text;
}

}  // namespace quillfen
