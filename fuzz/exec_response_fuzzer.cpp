// The exec response on arbitrary tool output, against the JSON library's own dump(): the
// encoder works a block at a time, so its bytes are checked over long texts of every mix.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "exec/exec_response.h"
#include "exec/tool_result.h"
#include "fuzz_check.h"
#include "text/utf8.h"

namespace {

using quillfen::fuzz::require;

constexpr std::string_view kFallback =
    "{\"status\":-1,\"stdout\":\"\",\"stderr\":\"réponse impossible à encoder\"}";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    // The first byte gives the status and where the rest is cut into the two streams.
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t cut = bytes.size() * data[0] / 255;
    const std::int32_t status = static_cast<std::int32_t>(data[0]) - 128;

    // As the daemon hands them over: decoded text.
    const quillfen::ToolResult result{status, quillfen::decodeUtf8Lossy(bytes.substr(0, cut)),
                                      quillfen::decodeUtf8Lossy(bytes.substr(cut))};
    const nlohmann::json reference = {
        {"status", result.status}, {"stdout", result.stdout}, {"stderr", result.stderr}};
    require(quillfen::makeExecResponse(result) == reference.dump(),
            "the response is the library's dump, byte for byte");

    // The bytes as they came: the fixed fallback exactly when one stream is not UTF-8.
    const quillfen::ToolResult raw{status, std::string(bytes.substr(0, cut)),
                                   std::string(bytes.substr(cut))};
    if (raw.stdout != result.stdout || raw.stderr != result.stderr) {
        require(quillfen::makeExecResponse(raw) == kFallback, "text that is not UTF-8 falls back");
    }
    return 0;
}
