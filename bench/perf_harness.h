// What the benchmark driver needs around the daemon: a daemon in a private mount
// namespace with its own /run, signed copies of the looping client, the plain server to
// compare with, and spawning with the daemon's own file actions.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillfen::bench {

// A fresh directory under /tmp, removed with its files when the owner goes.
struct WorkDir {
    std::string path;
    WorkDir();
    ~WorkDir();
    WorkDir(const WorkDir&) = delete;
    WorkDir& operator=(const WorkDir&) = delete;
    std::string file(const std::string& name) const { return path + "/" + name; }
};

// The daemon binary run in its own mount namespace; killed and reaped when the owner goes.
// With a callgrind output path it runs under valgrind's callgrind tool.
struct DaemonRun {
    pid_t pid = -1;
    std::string logPath;
    DaemonRun() = default;
    DaemonRun(const DaemonRun&) = delete;
    DaemonRun& operator=(const DaemonRun&) = delete;
    ~DaemonRun();
};
bool startDaemon(const std::string& daemonBinary, const std::string& logPath,
                 const std::string& callgrindOut, DaemonRun* daemon);
// Waits for the daemon to exit by itself (after RESTART); false when it has not in time.
bool waitForDaemonExit(DaemonRun* daemon, int seconds);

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

// Copies binary to path and signs it with the development PKI as "quillfen". Each call
// makes a new inode: the signer renames its output over path.
bool signCopy(const std::string& codesign, const std::string& pkiDir, const std::string& binary,
              const std::string& path);

// Runs the looping client inside the daemon's mount namespace; the per-connection
// durations in nanoseconds, or nothing when it failed.
std::optional<std::vector<double>> runClient(pid_t daemonPid, const std::string& client,
                                             const std::string& socketPath, int count,
                                             const std::string& line, const std::string& expected,
                                             const std::string& scratchPath);

// posix_spawn + waitpid of argv with the daemon's file actions: stdin from /dev/null,
// stdout and stderr in two unlinked temporary files, nothing else inherited, PATH only.
// The duration in nanoseconds, or a negative value when the spawn failed or exited non-zero.
double spawnLikeDaemon(const std::vector<std::string>& argv);

// An unlinked temporary file under /tmp, as the daemon makes for a capture; -1 on failure.
int makeCaptureFile();
// Runs argv to its end with the daemon's file actions onto outFd and errFd; true when it
// exited 0.
bool runInto(const std::vector<std::string>& argv, int outFd, int errFd);

// posix_spawn + waitpid of argv with the driver's own environment and /dev/null streams.
double spawnPlain(const std::vector<std::string>& argv);

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); -1 when unreadable.
long readStatusKib(pid_t pid, const std::string& field);
// Sets VmHWM back to the current VmRSS (Linux 4.0 and later).
bool resetPeakRss(pid_t pid);

std::int64_t nowNanoseconds();

}  // namespace quillfen::bench
