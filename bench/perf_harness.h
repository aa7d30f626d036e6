// What the benchmark driver adds to the daemon launcher: the plain server to compare with,
// the looping client run inside the daemon's namespace, and /proc memory probes.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillfen::bench {

// The trivial server: answers each connection's line with one line, one at a time.
struct PlainServer {
    pid_t pid = -1;
    std::string socketPath;
    PlainServer() = default;
    PlainServer(const PlainServer&) = delete;
    PlainServer& operator=(const PlainServer&) = delete;
    ~PlainServer();
};
bool startPlainServer(const std::string& socketPath, PlainServer* server);

// The same server with the daemon's caller check (isAuthorizedClient) in front, run in the
// driver's own process: each check's duration in nanoseconds is appended, one a line, to
// durationsPath. Refused callers get "ERROR unauthorized".
bool startCheckingServer(const std::string& socketPath, const std::string& durationsPath,
                         PlainServer* server);

// Runs the looping client inside the daemon's mount namespace; the per-connection
// durations in nanoseconds, or nothing when it failed.
std::optional<std::vector<double>> runClient(pid_t daemonPid, const std::string& client,
                                             const std::string& socketPath, int count,
                                             const std::string& line, const std::string& expected,
                                             const std::string& scratchPath);

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); -1 when unreadable.
long readStatusKib(pid_t pid, const std::string& field);
// Sets VmHWM back to the current VmRSS (Linux 4.0 and later).
bool resetPeakRss(pid_t pid);

std::int64_t nowNanoseconds();

// CPU masks of threads as they were before pinThreads changed them, to be put back.
struct SavedMasks {
    std::vector<std::pair<pid_t, cpu_set_t>> threads;  // thread id (0: the caller), mask
};
// The highest CPU the calling thread may run on; -1 when its mask cannot be read.
int highestAllowedCpu();
// Pins every thread of pid to cpu (pid 0: the calling thread alone, so that the processes
// it forks from then on inherit the pin), appending each thread's mask before to saved.
// False when a thread could not be pinned; what was pinned is in saved all the same.
bool pinThreads(pid_t pid, int cpu, SavedMasks* saved);
// Puts every saved mask back and empties saved.
void restoreMasks(SavedMasks* saved);

}  // namespace quillfen::bench
