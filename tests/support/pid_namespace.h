// A pid namespace of the test's own, where the next process's pid can be chosen: how a pid
// that a peer leaves behind is handed to another process, without waiting for chance.
#pragma once

#include <sys/types.h>

#include <functional>

namespace quillfen::testing {

// Runs body in a forked child that is the first process (pid 1) of a new pid namespace,
// with a /proc of that namespace in a mount namespace of its own. Expectations that fail in
// body are reported as they happen; true when body ran to its end and none failed. Every
// process left in the namespace dies with it.
bool runInPidNamespace(const std::function<void()>& body);

// From inside such a namespace: forks a child that gets `pid` (which must be free) and runs
// body there, then exits. The child's pid, or -1 (nothing runs) when the pid was not had.
pid_t forkWithPid(pid_t pid, const std::function<void()>& body);

}  // namespace quillfen::testing
