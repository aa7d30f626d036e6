// The calls: each opens its own connection, sends its one request and reads its reply.
#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "base/constants.h"
#include "client/replies.h"

namespace quillfen::client {

namespace {

template <typename T, typename Parse>
Result<T> ask(const Options& options, std::string_view line, std::chrono::milliseconds wait,
              Parse parse) {
    Result<Connection> connection = connect(options);
    if (!connection) {
        return failed<T>(std::move(connection.failure));
    }
    Result<std::string> reply = request(std::move(*connection.value), line, wait);
    if (!reply) {
        return failed<T>(std::move(reply.failure));
    }
    return parse(*reply.value);
}

}  // namespace

Result<Pong> ping(const Options& options) {
    return ask<Pong>(options, "PING", options.replyTimeout, parsePingReply);
}

Result<std::string> version(const Options& options) {
    return ask<std::string>(options, "VERSION", options.replyTimeout, parseVersionReply);
}

Result<Restarted> restart(const Options& options) {
    return ask<Restarted>(options, "RESTART", options.replyTimeout, parseRestartReply);
}

Result<ExecResult> exec(std::string_view path, const std::vector<std::string>& args,
                        std::optional<std::chrono::seconds> timeout, const Options& options) {
    nlohmann::json object = {{"path", std::string(path)}, {"args", args}};
    if (timeout) {
        object["timeout"] = static_cast<std::int64_t>(timeout->count());
    }
    std::string line;
    try {
        line = object.dump();
    } catch (const nlohmann::json::exception&) {
        return failed<ExecResult>(
            makeFailure(FailureKind::protocol, "requête impossible à encoder (UTF-8 invalide)"));
    }
    // The tool may run for as long as the daemon lets it, after the ordinary wait.
    const std::int64_t toolSeconds =
        timeout ? std::clamp<std::int64_t>(timeout->count(), kMinToolTimeout, kMaxToolTimeout)
                : kDefaultToolTimeout;
    const std::chrono::milliseconds wait = options.replyTimeout + std::chrono::seconds(toolSeconds);
    return ask<ExecResult>(options, line, wait, parseExecReply);
}

std::string describe(const Failure& failure) {
    switch (failure.kind) {
        case FailureKind::unauthorized:
            return "ERROR unauthorized";
        case FailureKind::invalidRequest:
            return "ERROR invalid request";
        case FailureKind::unknownRequest:
            return "ERROR unknown request";
        case FailureKind::protocol:
        case FailureKind::transport:
        case FailureKind::rejected:
        case FailureKind::notRunnable:
            break;
    }
    return failure.text;
}

}  // namespace quillfen::client
