// The unlinked temporary files that hold a tool's standard output and standard error.
#pragma once

#include <string>

namespace quillfen {

// A new file under /tmp whose name is already gone; the caller owns the descriptor.
// -errno when no file could be made.
int makeAnonymousTempFile();

// The file's first kMaxOutputBytes bytes from offset 0, as UTF-8 text (bad sequences
// become U+FFFD). A failing read ends the reading with what was read before it. Reads by
// position and leaves the descriptor's offset alone, so a process that the tool left
// behind, writing through the same open file, changes neither what is read nor where.
std::string readOutputFile(int fd);

}  // namespace quillfen
