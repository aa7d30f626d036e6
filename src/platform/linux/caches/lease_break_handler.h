// The signal through which the kernel announces a lease break, and its handler.
#pragma once

namespace quillfen::platform {

// The real-time signal that lease breaks raise, and its handler: it releases the broken lease
// at once (the writer waits for nothing else) and does nothing more; the entry is dropped
// when it is next looked up or by tidyDigestCache. SA_RESTART, so that plain file and socket
// calls go on. Returns the signal, or 0 when it could not be installed.
int installLeaseBreakHandler();

}  // namespace quillfen::platform
