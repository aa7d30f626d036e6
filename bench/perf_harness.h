// What the benchmark driver adds to the daemon launcher: the plain server to compare with,
// the looping client run inside the daemon's namespace, and /proc memory probes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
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

}  // namespace quillfen::bench
