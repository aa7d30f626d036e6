// How many descriptors the caller check may keep between connections under the daemon's
// descriptor limit, and how a shortage of them is told from a refusal of the caller.
#pragma once

#include <sys/resource.h>

#include <cerrno>
#include <cstddef>

#include "base/constants.h"

namespace quillfen::platform {

// The daemon's own descriptor table full (EMFILE) or the system's (ENFILE): an open that
// failed so says nothing of the file or the process it was for.
inline bool isOutOfDescriptors(int error) {
    return error == EMFILE || error == ENFILE;
}

// What each kept descriptor of the caches may number at most.
struct KeptCapacities {
    std::size_t diagnostics = 1;
    std::size_t digests = kDigestCacheEntries;
    std::size_t systemDirectories = kMaxSystemDirectories;
    std::size_t systemFiles = kMaxSystemFiles;
    std::size_t systemWatches = kSystemWatchDescriptors;
    std::size_t peer = kKeptPeerDescriptors;
};

// floor(kKeptDescriptorShare * (softLimit - kReservedDescriptors)), 0 when the limit leaves
// nothing above the reserve. RLIM_INFINITY counts as a limit higher than any bound.
std::size_t keptDescriptorBudget(rlim_t softLimit);

// The budget split between the caches: the diagnostics socket first, then the system files'
// watches when at least kMinBudgetBesideWatches is left beside them, then a quarter of the
// rest each for the digests and the system directories, then, of what is left, the peer
// process (all of kKeptPeerDescriptors or nothing) and the system files, each capped by its
// bound. The parts never add up to more than the budget.
KeptCapacities splitKeptDescriptors(std::size_t budget);

}  // namespace quillfen::platform
