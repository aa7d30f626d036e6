// The daemon's log: one line per call on standard error.
#pragma once

#include <string_view>

namespace quillfen {

// Writes "QuillfenHelper: " + message + "\n" in a single write; failures are ignored.
void logMessage(std::string_view message);

}  // namespace quillfen
