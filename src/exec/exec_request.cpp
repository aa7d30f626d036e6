// The exec request: a JSON object naming a tool, checked in a fixed order, then run,
// logged and answered.
#include "exec/exec_request.h"

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "daemon/constants.h"
#include "daemon/log.h"
#include "exec/exec_response.h"
#include "exec/tool_runner.h"

namespace quillfen {

namespace {

constexpr char kInvalidJsonMessage[] = "requête JSON invalide";
constexpr char kBadPathMessage[] = "\"path\" absent ou non absolu";
constexpr char kMissingExecutablePrefix[] = "exécutable introuvable : ";
constexpr char kBadArgsMessage[] = "\"args\" doit être un tableau de chaînes";

ToolResult makeRejection(std::string message) {
    ToolResult rejection;
    rejection.status = -1;
    rejection.stderr = std::move(message);
    return rejection;
}

// A JSON number whose value is a whole number within the signed 64-bit range. The
// parser keeps non-negative integers as unsigned and anything with a fraction or an
// exponent as a double, so all three kinds are looked at.
std::optional<std::int64_t> toWholeInt64(const nlohmann::json& value) {
    if (value.is_number_unsigned()) {
        auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer()) {
        return value.get<std::int64_t>();
    }
    if (value.is_number_float()) {
        double d = value.get<double>();
        // -2^63 and 2^63 are exact doubles; the conversion is defined only in between.
        constexpr double kLow = -9223372036854775808.0;
        constexpr double kHigh = 9223372036854775808.0;
        if (std::isfinite(d) && std::trunc(d) == d && d >= kLow && d < kHigh) {
            return static_cast<std::int64_t>(d);
        }
    }
    return std::nullopt;
}

std::string makeRunSummary(const ExecRequest& request, std::int32_t status) {
    std::string summary = "exec " + request.path;
    for (const std::string& arg : request.args) {
        summary += ' ';
        summary += arg;
    }
    summary += " → ";
    summary += std::to_string(status);
    return summary;
}

}  // namespace

std::variant<ExecRequest, ToolResult> validateExecRequest(std::string_view line) {
    // Strict: no comments, and nothing may follow the top-level value.
    nlohmann::json object = nlohmann::json::parse(line.begin(), line.end(), nullptr,
                                                  /*allow_exceptions=*/false,
                                                  /*ignore_comments=*/false);
    if (object.is_discarded() || !object.is_object()) {
        return makeRejection(kInvalidJsonMessage);
    }

    ExecRequest request;
    auto path = object.find("path");
    if (path == object.end() || !path->is_string()) {
        return makeRejection(kBadPathMessage);
    }
    request.path = path->get<std::string>();
    if (request.path.empty() || request.path.front() != '/') {
        return makeRejection(kBadPathMessage);
    }

    // Only the daemon's own rights are checked; what the file is, is left to the spawn.
    if (::access(request.path.c_str(), X_OK) != 0) {
        return makeRejection(kMissingExecutablePrefix + request.path);
    }

    auto args = object.find("args");
    if (args != object.end()) {
        if (!args->is_array()) {
            return makeRejection(kBadArgsMessage);
        }
        for (const nlohmann::json& arg : *args) {
            if (!arg.is_string()) {
                return makeRejection(kBadArgsMessage);
            }
            request.args.push_back(arg.get<std::string>());
        }
    }

    request.timeout = kDefaultToolTimeout;
    auto timeout = object.find("timeout");
    if (timeout != object.end()) {
        if (std::optional<std::int64_t> seconds = toWholeInt64(*timeout)) {
            request.timeout = *seconds;
            if (request.timeout < kMinToolTimeout) {
                request.timeout = kMinToolTimeout;
            }
            if (request.timeout > kMaxToolTimeout) {
                request.timeout = kMaxToolTimeout;
            }
        }
    }
    return request;
}

std::string processExecRequest(std::string_view line) {
    std::variant<ExecRequest, ToolResult> validated = validateExecRequest(line);
    if (const ToolResult* rejection = std::get_if<ToolResult>(&validated)) {
        return makeExecResponse(*rejection);
    }
    const ExecRequest& request = std::get<ExecRequest>(validated);
    ToolResult result = runTool(request.path, request.args, request.timeout);
    logMessage(makeRunSummary(request, result.status));
    return makeExecResponse(result);
}

}  // namespace quillfen
