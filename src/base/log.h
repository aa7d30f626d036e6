// The daemon's log: one line per call on standard error.
#pragma once

#include <string>
#include <string_view>

namespace quillfen {

// "QuillfenHelper: " + message + "\n": the line as the log holds it.
std::string logLine(std::string_view message);

// Writes logLine(message) in a single write; failures are ignored.
void logMessage(std::string_view message);

}  // namespace quillfen
