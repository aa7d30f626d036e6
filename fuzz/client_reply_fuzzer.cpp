// The client library's reply reader on arbitrary bytes from the socket: the framing, then
// each reply parser, and what an accepted exec reply must hold.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/constants.h"
#include "client/replies.h"
#include "fuzz_check.h"
#include "text/utf8.h"

namespace {

using namespace quillfen::client;
using quillfen::fuzz::require;

void checkExec(std::string_view line) {
    const Result<ExecResult> result = parseExecReply(line);
    const nlohmann::json object = nlohmann::json::parse(line, nullptr, false);
    if (result) {
        // Accepted: exactly the daemon's object, and nothing of it lost in the split.
        require(line.find('\0') == std::string_view::npos, "no NUL in an accepted reply");
        require(object.is_object() && object.size() == 3, "an object of three members");
        require(object.at("stdout") == result.value->standardOutput, "stdout as sent");
        const std::string err = object.at("stderr").get<std::string>();
        const ExecResult& run = *result.value;
        if (run.ending == Ending::exited) {
            require(object.at("status") == run.exitStatus, "the exit status as sent");
            require(run.exitStatus >= 0 && run.exitStatus <= 255, "an exit status in range");
            require(run.note.empty() && run.standardError == err, "stderr whole, no note");
        } else {
            require(object.at("status") == -1, "a note only with status -1");
            require(run.standardError + "\n" + run.note == err, "stderr and note make the text");
            require(run.note.find('\n') == std::string::npos, "a note is one line");
            require(run.ending == Ending::timedOut
                        ? run.timeoutSeconds >= 1 && run.timeoutSeconds <= 600
                        : run.signal >= 1 && run.signal <= 127,
                    "the note's number in range");
        }
        return;
    }
    if (result.failure.kind == FailureKind::rejected ||
        result.failure.kind == FailureKind::notRunnable) {
        require(object.is_object() && object.at("status") == -1, "a rejection has status -1");
        require(object.at("stderr") == result.failure.text, "a rejection carries the text");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const Result<std::string> line = takeReplyLine(bytes);
    if (!line) {
        return 0;
    }
    const std::string& text = *line.value;
    require(bytes.size() == text.size() + 1 && bytes.back() == '\n', "one line, then the end");
    require(text.find('\n') == std::string::npos, "no line feed inside the line");
    require(text.size() <= quillfen::kMaxResponseLength, "within the longest reply");
    require(quillfen::isValidUtf8(text), "the line is UTF-8");

    if (const Result<Pong> pong = parsePingReply(text)) {
        require(text == "PONG uid=" + std::to_string(pong.value->uid), "the uid as sent");
    }
    if (const Result<std::string> version = parseVersionReply(text)) {
        require(text == "OK " + *version.value && !version.value->empty(), "the version as sent");
    }
    if (parseRestartReply(text)) {
        require(text == "OK", "only OK acknowledges a restart");
    }
    checkExec(text);
    return 0;
}
