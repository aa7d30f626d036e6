// The daemon's one listening endpoint: a Unix-domain stream socket open to every user.
#pragma once

#include <string_view>

namespace quillfen {

// Replaces whatever file stands at the path with a listening socket of mode 0666.
// Returns the descriptor, or -1 after logging why; no descriptor is left open then.
int createListeningSocket(std::string_view path);

}  // namespace quillfen
