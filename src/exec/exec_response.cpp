// Encoding a ToolResult as the one-line JSON exec response.
#include "exec/exec_response.h"

#include <string>
#include <string_view>

#include "text/utf8.h"

namespace quillfen {

namespace {

constexpr char kFallbackResponse[] =
    "{\"status\":-1,\"stdout\":\"\",\"stderr\":\"réponse impossible à encoder\"}";

// Written here rather than through a JSON tree and dump(): a response carries up to 2 MiB of
// output, and the tree would cost a copy of both texts and a slower character loop. The form
// is the one nlohmann::json's dump() gives, byte for byte: members in key order, the short
// escapes \b \t \n \f \r \" \\, \u00XX (lowercase hex) for the other control characters,
// every other character as it stands (the texts are valid UTF-8, checked first).
bool needsEscape(unsigned char c) {
    return c < 0x20 || c == '"' || c == '\\';
}

void appendEscape(unsigned char c, std::string* out) {
    switch (c) {
        case '\b':
            out->append("\\b");
            return;
        case '\t':
            out->append("\\t");
            return;
        case '\n':
            out->append("\\n");
            return;
        case '\f':
            out->append("\\f");
            return;
        case '\r':
            out->append("\\r");
            return;
        case '"':
            out->append("\\\"");
            return;
        case '\\':
            out->append("\\\\");
            return;
        default:
            break;
    }
    constexpr char kHex[] = "0123456789abcdef";
    const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
    out->append(escape, sizeof(escape));
}

// Appends the text as the inside of a JSON string, plain runs in one piece.
void appendJsonString(std::string_view text, std::string* out) {
    std::size_t plainStart = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (needsEscape(c)) {
            out->append(text.substr(plainStart, i - plainStart));
            appendEscape(c, out);
            plainStart = i + 1;
        }
    }
    out->append(text.substr(plainStart));
}

std::size_t escapedSize(std::string_view text) {
    std::size_t size = text.size();
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (needsEscape(c)) {
            const bool shortEscape = c == '\b' || c == '\t' || c == '\n' || c == '\f' ||
                                     c == '\r' || c == '"' || c == '\\';
            size += shortEscape ? 1 : 5;
        }
    }
    return size;
}

}  // namespace

std::string makeExecResponse(const ToolResult& result) {
    // A text that is not UTF-8 cannot be written as a JSON string.
    if (!isValidUtf8(result.stdout) || !isValidUtf8(result.stderr)) {
        return kFallbackResponse;
    }
    const std::string status = std::to_string(result.status);
    std::string text;
    // One allocation for the whole response, however large the output.
    text.reserve(40 + status.size() + escapedSize(result.stderr) + escapedSize(result.stdout));
    text.append("{\"status\":");
    text.append(status);
    text.append(",\"stderr\":\"");
    appendJsonString(result.stderr, &text);
    text.append("\",\"stdout\":\"");
    appendJsonString(result.stdout, &text);
    text.append("\"}");
    return text;
}

}  // namespace quillfen
