// Line framing of a connection: the time-outs, the one request line and the one reply.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillfen {

// Bounds each read on the descriptor; a failure leaves the reads unbounded, silently.
void setReadTimeout(int fd, int seconds);

// Bounds each write on the descriptor, so a client that stops reading cannot hold the
// daemon; a failure is ignored like that of setReadTimeout.
void setWriteTimeout(int fd, int seconds);

// The first line of the stream without its line feed (and one carriage return before
// it), decoded as UTF-8 with replacement; nothing when no acceptable line arrived.
std::optional<std::string> readRequest(int fd);

// Writes the text and a line feed; a failed or timed-out write ends the sending quietly.
void sendResponse(int fd, std::string_view text);

}  // namespace quillfen
