// Line framing of a connection: the time-outs, the one request line and the one reply.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quillfen {

// Bounds each read on the descriptor; a failure leaves the reads unbounded, silently.
void setReadTimeout(int fd, int seconds);

// Bounds the sending of a reply (see sendResponse), so a client that stops reading cannot hold the
// daemon; a failure is ignored like that of setReadTimeout.
void setWriteTimeout(int fd, int seconds);

// The first line of the stream without its line feed (and one carriage return before
// it), decoded as UTF-8 with replacement; nothing when no acceptable line arrived.
// silenceSeconds (the receive time-out set on fd, which is not asked of the socket again;
// 0 for none) bounds each wait for data, kRequestDeadlineSeconds from the call the whole line.
std::optional<std::string> readRequest(int fd, int silenceSeconds);

// readRequest with the reads supplied by the caller: read(buffer, size) fills up to size
// bytes and returns their count, 0 at the end of the stream, or -1. Lets the framing be
// driven by any sequence of read sizes without a socket.
std::optional<std::string> readRequestFrom(const std::function<ssize_t(char*, std::size_t)>& read);

// Writes the text and a line feed; a failed write ends the sending quietly, and so does
// budgetSeconds (the send time-out set on fd; 0 for none), which bounds the whole reply.
void sendResponse(int fd, std::string_view text, int budgetSeconds);

}  // namespace quillfen
