// Exec request validation, everything before the spawn, on arbitrary request lines; the
// rejection it yields must also encode as a well-formed exec response.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/constants.h"
#include "exec/exec_request.h"
#include "exec/exec_response.h"
#include "fuzz_check.h"
#include "text/utf8.h"

namespace {

using quillfen::fuzz::require;

constexpr std::string_view kMissingExecutablePrefix = "exécutable introuvable : ";

bool isKnownRejection(const std::string& message) {
    return message == "requête JSON invalide" || message == "\"path\" absent ou non absolu" ||
           message == "\"args\" doit être un tableau de chaînes" ||
           message.starts_with(kMissingExecutablePrefix);
}

// The line as the daemon must read it: a NUL byte makes it invalid, where the library
// would stop there. Nothing when the library refuses a number that no double holds, which
// the daemon takes as a number that is no whole one in range: then only what holds
// without a reference object is checked.
std::optional<nlohmann::json> referenceObject(const std::string& line) {
    if (line.find('\0') != std::string::npos) {
        return nlohmann::json(nlohmann::json::value_t::discarded);
    }
    try {
        return nlohmann::json::parse(line, nullptr, true, false);
    } catch (const nlohmann::json::out_of_range& error) {
        if (error.id == 406) {
            return std::nullopt;
        }
    } catch (const nlohmann::json::exception&) {
    }
    return nlohmann::json(nlohmann::json::value_t::discarded);
}

void checkAccepted(const quillfen::ExecRequest& request,
                   const std::optional<nlohmann::json>& reference) {
    require(!request.path.empty() && request.path.front() == '/', "the path is absolute");
    require(::access(request.path.c_str(), X_OK) == 0, "the path is executable");
    require(request.timeout >= quillfen::kMinToolTimeout &&
                request.timeout <= quillfen::kMaxToolTimeout,
            "the time-out is clamped");
    if (!reference) {
        return;  // a number beyond a double's range: no reference to compare with
    }
    const nlohmann::json& object = *reference;
    require(object.is_object(), "an accepted request is a JSON object");
    require(object.at("path") == request.path, "the path is the request's");
    require(::access(request.path.c_str(), X_OK) == 0, "the path is executable");
    require(quillfen::isValidUtf8(request.path), "the path is UTF-8");
    if (object.contains("args")) {
        require(object.at("args") == nlohmann::json(request.args), "the args are the request's");
    } else {
        require(request.args.empty(), "no args without \"args\"");
    }
    for (const std::string& arg : request.args) {
        require(quillfen::isValidUtf8(arg), "each arg is UTF-8");
    }
    require(request.timeout >= quillfen::kMinToolTimeout &&
                request.timeout <= quillfen::kMaxToolTimeout,
            "the time-out is clamped");
    if (!object.contains("timeout")) {
        require(request.timeout == quillfen::kDefaultToolTimeout, "the default time-out");
    }
}

void checkRejected(const quillfen::ToolResult& rejection,
                   const std::optional<nlohmann::json>& reference) {
    const nlohmann::json object = reference.value_or(nlohmann::json());
    require(rejection.status == -1, "a rejection has status -1");
    require(rejection.stdout.empty(), "a rejection has no stdout");
    require(isKnownRejection(rejection.stderr), "a rejection carries one of the messages");
    if (rejection.stderr == "requête JSON invalide") {
        require(!reference || object.is_discarded() || !object.is_object(),
                "only non-objects are invalid");
    } else if (rejection.stderr.starts_with(kMissingExecutablePrefix)) {
        const std::string path = rejection.stderr.substr(kMissingExecutablePrefix.size());
        require(!reference || (object.is_object() && object.value("path", std::string()) == path),
                "the message names the request's path");
        require(path.front() == '/' && ::access(path.c_str(), X_OK) != 0,
                "only an absolute path that is not executable is missing");
    }

    const std::string response = quillfen::makeExecResponse(rejection);
    require(response.find('\n') == std::string::npos, "the response is one line");
    const nlohmann::json decoded = nlohmann::json::parse(response, nullptr, false);
    require(!decoded.is_discarded() && decoded.is_object(), "the response is a JSON object");
    require(decoded.size() == 3 && decoded.value("status", 0) == -1 &&
                decoded.value("stdout", std::string("?")).empty() &&
                decoded.value("stderr", std::string()) == rejection.stderr,
            "the response holds the rejection");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The daemon hands over the line as decoded text, never raw bytes.
    const std::string line = quillfen::decodeUtf8Lossy({reinterpret_cast<const char*>(data), size});
    const auto validated = quillfen::validateExecRequest(line);
    const std::optional<nlohmann::json> reference = referenceObject(line);
    if (const auto* request = std::get_if<quillfen::ExecRequest>(&validated)) {
        checkAccepted(*request, reference);
    } else {
        checkRejected(std::get<quillfen::ToolResult>(validated), reference);
    }
    return 0;
}
