// The benchmark's hostile callers: costly callers run as another user inside the daemon's
// namespace, a lease trap beside a genuine client, and a user's tmpfs that the daemon may
// keep alive. Each figure is measured here; perf_main.cpp lays out the table.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quillfen::bench {

struct CostlyCallersSetup {
    pid_t daemonPid = -1;
    std::string dir;              // scratch directory, reachable by the callers' user
    std::string plainCaller;      // quillfen-bench-costly-caller, signed but not set-group-ID
    std::string protectedCaller;  // the same, installed as the client is
    std::string genuineClient;    // quillfen-bench-client, installed as the client is
    std::string signedLibrary;    // a file the team signed, to be mapped from a user's tmpfs
};

// What it costs to refuse each caller that `mode count` makes: the median of `connections`
// durations from connect to "ERROR unauthorized"; -1 when a run failed.
double refusalMedian(const CostlyCallersSetup& setup, const std::string& mode, long count,
                     int connections);

// The genuine client's PING median over `connections` while the callers, each a `mode count`
// pair, connect again and again around it; -1 when a run failed.
double pingAmongCallers(const CostlyCallersSetup& setup,
                        const std::vector<std::pair<std::string, long>>& callers, int connections);

struct LeaseTrapFigures {
    double genuinePing = -1;  // a PING sent while the trap is judged, connect to reply
    double trapRefusal = -1;  // the trap's own connection, connect to its reply
};
LeaseTrapFigures leaseTrap(const CostlyCallersSetup& setup);

struct PinnedTmpfs {
    double filler = -1;      // bytes the user allocated on its tmpfs
    double heldBytes = -1;   // of that tmpfs, what the daemon's descriptors keep allocated
    double shmemDelta = -1;  // Shmem of /proc/meminfo after, less before (other tmpfs too)
    bool served = false;     // the client that mapped the library was served
};
// A user mounts a tmpfs in namespaces of its own, fills it with `fillerBytes` beside the
// signed library, and hands the library to the genuine mapping client; once all of the
// user's processes have ended, what stays allocated.
PinnedTmpfs pinnedTmpfs(const CostlyCallersSetup& setup, std::uint64_t fillerBytes);

}  // namespace quillfen::bench
