// The processes under the daemon: those its tools started, found through /proc so that a
// time-out ends all of them, and the children it inherits, reaped so that none stays a
// zombie.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace quillfen {

// A process instance: its pid with its start time, since a pid alone may be reused.
struct ProcessIdentity {
    pid_t pid = 0;
    std::uint64_t startTime = 0;  // clock ticks since boot, field 22 of /proc/<pid>/stat
    auto operator<=>(const ProcessIdentity&) const = default;
};

// Every process below this one, sorted; what was there before a tool started belongs to
// earlier runs.
std::vector<ProcessIdentity> listDescendants();

// Sends SIGKILL to every process below this one that is not in `earlier`, nor below one
// that is, walking again until a walk finds nothing new and every killed process has ended:
// what a dying process leaves re-parents to the daemon as it ends, and a process that has
// been signalled can no longer fork. A process stuck in the kernel is waited for until
// `deadline` at most.
void killDescendantsExcept(const std::vector<ProcessIdentity>& earlier,
                           std::chrono::steady_clock::time_point deadline);

// Reaps every ended child but `keep` (0 for none) without waiting, and never reaps `keep`.
void reapInheritedChildren(pid_t keep);

}  // namespace quillfen
