// The daemon's own process and the processes under it, as start-up and the tool runner need
// them: calls named after what the daemon does, so that a second platform implements them
// beside its security.h and touches nothing else. On Linux: linux/process_control.cpp (the
// daemon, the spawn, the accept) and linux/process_tree.cpp (what lives under the daemon).
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "util/unique_fd.h"

namespace quillfen::platform {

// At start, before anything else: no environment (nothing the daemon calls may read one),
// every signal at its default but SIGPIPE, ignored (a write to a vanished client fails with
// EPIPE instead of ending the daemon), none blocked, and the daemon made the parent of
// whatever its tools leave behind, so that a time-out can find all of it.
void prepareDaemonProcess();

// The next connection on the listening socket, close-on-exec from the start; -errno on
// failure.
int acceptConnection(int listenFd);

// What makes a tool start clean, added to its spawn: descriptors 0 to 2 only, every signal
// at its default but SIGPIPE (ignored), and none blocked.
void prepareToolSpawn(posix_spawn_file_actions_t* actions, posix_spawnattr_t* attributes);

// A descriptor that turns readable once the unreaped tool ends; invalid where there is none,
// and the caller then looks at its own pace.
UniqueFd watchToolEnd(pid_t tool);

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

}  // namespace quillfen::platform
