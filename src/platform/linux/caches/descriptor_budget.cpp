// The caches' share of the descriptor limit, and its split between them.
#include "platform/linux/caches/descriptor_budget.h"

#include <algorithm>

namespace quillfen::platform {

std::size_t keptDescriptorBudget(rlim_t softLimit) {
    // Far above what all the caches' bounds add up to: the limit no longer decides there.
    constexpr rlim_t kEnough = 1 << 20;
    const rlim_t limit = std::min<rlim_t>(softLimit, kEnough);
    if (limit <= kReservedDescriptors) {
        return 0;
    }
    return static_cast<std::size_t>(kKeptDescriptorShare *
                                    static_cast<double>(limit - kReservedDescriptors));
}

KeptCapacities splitKeptDescriptors(std::size_t budget) {
    KeptCapacities capacities;
    capacities.diagnostics = std::min<std::size_t>(budget, 1);
    std::size_t rest = budget - capacities.diagnostics;
    capacities.systemWatches =
        rest >= kSystemWatchDescriptors + kMinBudgetBesideWatches ? kSystemWatchDescriptors : 0;
    rest -= capacities.systemWatches;
    capacities.digests = std::min(rest / 4, kDigestCacheEntries);
    capacities.systemDirectories = std::min(rest / 4, kMaxSystemDirectories);
    const std::size_t left = rest - capacities.digests - capacities.systemDirectories;
    // The peer saves a few opens; a digest or a directory saves far more.
    capacities.peer = left >= kKeptPeerDescriptors ? kKeptPeerDescriptors : 0;
    capacities.systemFiles = std::min(left - capacities.peer, kMaxSystemFiles);
    return capacities;
}

}  // namespace quillfen::platform
