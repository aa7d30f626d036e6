// Bytes from outside (the socket, a tool's output) become UTF-8 text here.
#pragma once

#include <string>
#include <string_view>

namespace quillfen {

// Returns the bytes as UTF-8 text, each maximal invalid subpart replaced by one U+FFFD
// (the practice that Unicode recommends, and that most decoders follow).
std::string decodeUtf8Lossy(std::string_view bytes);

// True when the bytes are well-formed UTF-8 as they stand.
bool isValidUtf8(std::string_view bytes);

}  // namespace quillfen
