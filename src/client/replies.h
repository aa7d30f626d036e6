// Reading the daemon's replies: the framing of the one reply line, and each reply as the
// request that it answers calls for. Pure functions over the received bytes, so the unit
// tests and the fuzz target drive them without a daemon.
#pragma once

#include <string>
#include <string_view>

#include "quillfen/helper_client.h"

namespace quillfen::client {

// Everything read from the connection up to the end of the stream: the reply line without
// its line feed, when the bytes are exactly one UTF-8 line of an allowed length.
Result<std::string> takeReplyLine(std::string_view bytes);

Result<Pong> parsePingReply(std::string_view line);
Result<std::string> parseVersionReply(std::string_view line);
Result<Restarted> parseRestartReply(std::string_view line);
Result<ExecResult> parseExecReply(std::string_view line);

// Helpers for the calls: a failed Result of any type.
Failure makeFailure(FailureKind kind, std::string text = {}, int error = 0);

template <typename T>
Result<T> failed(Failure failure) {
    Result<T> result;
    result.failure = std::move(failure);
    return result;
}

template <typename T>
Result<T> succeeded(T value) {
    Result<T> result;
    result.value = std::move(value);
    return result;
}

}  // namespace quillfen::client
