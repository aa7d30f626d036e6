// The exec request: a JSON object naming a tool, checked in a fixed order, then run,
// logged and answered.
#include "exec/exec_request.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/constants.h"
#include "base/log.h"
#include "exec/exec_response.h"
#include "exec/tool_runner.h"

namespace quillfen {

namespace {

ToolResult makeRejection(std::string_view message) {
    ToolResult rejection;
    rejection.status = -1;
    rejection.stderr = std::string(message);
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

// Control characters (below U+0020, and U+007F) and the backslash as \xHH, C1 controls
// (U+0080 to U+009F) and the line and paragraph separators (U+2028, U+2029) as \uHHHH: a
// line feed in an argument would otherwise let a caller write a log line of its choosing,
// and with the backslash escaped too a reader can always tell an escape from typed text.
// The text is UTF-8 (the JSON reader refuses anything else), so a two-byte C1 or three-byte
// separator sequence is recognised by its bytes.
void appendForLog(std::string_view text, std::string& to) {
    constexpr char kHex[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const auto next = [&](std::size_t ahead) {
            return i + ahead < text.size() ? static_cast<unsigned char>(text[i + ahead]) : 0;
        };
        if (byte < 0x20 || byte == 0x7f || byte == '\\') {
            to += "\\x";
            to += kHex[byte >> 4];
            to += kHex[byte & 0xf];
        } else if (byte == 0xc2 && next(1) >= 0x80 && next(1) <= 0x9f) {
            to += "\\u00";
            to += kHex[next(1) >> 4];
            to += kHex[next(1) & 0xf];
            i += 1;
        } else if (byte == 0xe2 && next(1) == 0x80 && (next(2) == 0xa8 || next(2) == 0xa9)) {
            to += next(2) == 0xa8 ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            to += text[i];
        }
    }
}

std::string makeRunSummary(const ExecRequest& request, std::int32_t status) {
    std::string summary = "exec ";
    // The path and the arguments as they were spawned: C strings, cut at an embedded NUL.
    appendForLog(request.path.c_str(), summary);
    for (const std::string& arg : request.args) {
        summary += ' ';
        appendForLog(arg.c_str(), summary);
    }
    summary += " → ";
    summary += std::to_string(status);
    return summary;
}

// The line with every number that no double can hold (1e400, or 400 digits) written as
// 0.5 instead. The JSON library refuses such a number, and with it the whole valid
// request; 0.5 is a number too, and no more a whole one in range, so every member is
// judged as before. So is a number that is not zero but whose double is (1e-400): read as
// 0 it would pass for a whole number; 0, 0.0 and 0e5 are zero and stay as they are. Strings are
// skipped whole, escapes included; only tokens that follow the number grammar exactly are touched,
// so the line stays exactly as valid as it was.
std::string replaceOverflowingNumbers(std::string_view line) {
    std::string out;
    out.reserve(line.size());
    std::size_t i = 0;
    const auto digitAt = [&](std::size_t at) {
        return at < line.size() && line[at] >= '0' && line[at] <= '9';
    };
    while (i < line.size()) {
        const char c = line[i];
        if (c == '"') {
            std::size_t end = i + 1;
            while (end < line.size() && line[end] != '"') {
                end += line[end] == '\\' ? 2 : 1;
            }
            end = std::min(end + 1, line.size());
            out.append(line.substr(i, end - i));
            i = end;
            continue;
        }
        if (c != '-' && !digitAt(i)) {
            out += c;
            ++i;
            continue;
        }
        // -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
        std::size_t end = i + (c == '-' ? 1 : 0);
        bool valid = digitAt(end);
        if (valid && line[end] == '0') {
            ++end;
        } else {
            while (digitAt(end)) {
                ++end;
            }
        }
        if (valid && end < line.size() && line[end] == '.') {
            valid = digitAt(++end);
            while (digitAt(end)) {
                ++end;
            }
        }
        if (valid && end < line.size() && (line[end] == 'e' || line[end] == 'E')) {
            ++end;
            if (end < line.size() && (line[end] == '+' || line[end] == '-')) {
                ++end;
            }
            valid = digitAt(end);
            while (digitAt(end)) {
                ++end;
            }
        }
        // A token that runs on from or into more of a number is invalid as it is, and stays
        // so: "1-1e400" must not become the valid "10.5".
        constexpr std::string_view kNumberBytes = "0123456789.eE+-";
        const bool ended =
            (i == 0 || kNumberBytes.find(line[i - 1]) == std::string_view::npos) &&
            (end == line.size() || kNumberBytes.find(line[end]) == std::string_view::npos);
        const std::string token(line.substr(i, end - i));
        const std::string_view mantissa =
            std::string_view(token).substr(0, token.find_first_of("eE"));
        const bool nonZero = mantissa.find_first_of("123456789") != std::string_view::npos;
        const double value = valid && ended ? std::strtod(token.c_str(), nullptr) : 0;
        if (valid && ended && (!std::isfinite(value) || (value == 0 && nonZero))) {
            out += "0.5";
        } else {
            out += token;
        }
        i = std::max(end, i + 1);
    }
    return out;
}

}  // namespace

std::variant<ExecRequest, ToolResult> validateExecRequest(std::string_view line) {
    // The JSON library takes a NUL byte for the end of its input, and would run the object
    // before it with whatever follows ignored. A raw NUL is valid nowhere in JSON text.
    if (line.find('\0') != std::string_view::npos) {
        return makeRejection(kInvalidJsonRejection);
    }
    // Strict: no comments, and nothing may follow the top-level value.
    const std::string text = replaceOverflowingNumbers(line);
    nlohmann::json object = nlohmann::json::parse(text.begin(), text.end(), nullptr,
                                                  /*allow_exceptions=*/false,
                                                  /*ignore_comments=*/false);
    if (object.is_discarded() || !object.is_object()) {
        return makeRejection(kInvalidJsonRejection);
    }

    ExecRequest request;
    auto path = object.find("path");
    if (path == object.end() || !path->is_string()) {
        return makeRejection(kBadPathRejection);
    }
    request.path = path->get<std::string>();
    if (request.path.empty() || request.path.front() != '/') {
        return makeRejection(kBadPathRejection);
    }

    // Only the daemon's own rights are checked; what the file is, is left to the spawn.
    if (::access(request.path.c_str(), X_OK) != 0) {
        return makeRejection(std::string(kMissingExecutablePrefix) + request.path);
    }

    auto args = object.find("args");
    if (args != object.end()) {
        if (!args->is_array()) {
            return makeRejection(kBadArgsRejection);
        }
        for (const nlohmann::json& arg : *args) {
            if (!arg.is_string()) {
                return makeRejection(kBadArgsRejection);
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
