// What the fault tests and the soak driver add to the harness: a daemon started under a
// descriptor limit or with a /tmp of its own, a restart in the same namespace, signed
// copies that live in the daemon's /run, and probes of the daemon's descriptors and memory.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/daemon_process.h"
#include "support/test_files.h"
#include "util/unique_fd.h"

namespace quillfen::testing {

struct FaultOptions {
    // Soft RLIMIT_NOFILE the daemon starts with (the hard limit stays).
    std::optional<rlim_t> openFileLimit{};
    // Mount a tmpfs of its own on the daemon's /tmp, with these mount options.
    std::optional<std::string> tmpOptions{};
    bool readOnlyTmp = false;
    // The daemon's environment, "NAME=value" each; empty otherwise.
    std::vector<std::string> environment{};
    // Runs in the daemon's child once its mounts are made, just before exec: another
    // signal state, a file mounted over a system one.
    std::function<void()> beforeExec{};
};

// Like startDaemon, in a fresh namespace set up as the options say (the launcher's
// options, kept under their older name).
Daemon startFaultDaemon(const FaultOptions& options);

// openNamespace of the daemon, with a test failure when it cannot be held.
DaemonNamespace holdNamespace(const Daemon& daemon);

// Starts another daemon inside a held namespace: same /run, same socket file.
Daemon startDaemonIn(const DaemonNamespace& ns);

// Installs `binary` into the daemon's /run as the client is installed (installProtectedCopy),
// signed with the good identity. The path as seen inside the namespace ("/run/" + name), or
// nothing after a test failure. The copy stays reachable whatever is mounted on /tmp.
std::optional<std::string> installSignedCopy(const Daemon& daemon, const std::string& binary,
                                             std::string_view name = "quillfen");

// Waits until the process holds a Unix socket that is connected (to the daemon's backlog or
// to the daemon itself).
bool waitUntilConnected(pid_t pid, Seconds timeout = Seconds(10));

// Waits until the process sits blocked in the system call `number` (SYS_accept4, SYS_poll),
// as its /proc syscall file shows.
bool waitUntilBlockedIn(pid_t pid, long number, Seconds timeout = Seconds(10));

// Children of the process, from /proc/<pid>/task/<pid>/children.
std::vector<pid_t> childrenOf(pid_t pid);

// The descriptors of the process, less those that its caches hold, which come and go with
// what the daemon remembers, each bounded: descriptors with a file lease, for the files whose
// digest it keeps (countLeasedDescriptors), O_PATH ones, for the system files and their
// directories (countPathDescriptors), and the two that watch those.
int countDescriptors(pid_t pid);
int countLeasedDescriptors(pid_t pid);
int countPathDescriptors(pid_t pid);
// The descriptor count once it equals `expected`, or after a few seconds whatever it is:
// a client has its reply a moment before the daemon closes the connection.
int settledDescriptors(pid_t pid, int expected);
// VmRSS in KiB, or nothing once the process is gone.
std::optional<long> residentKiB(pid_t pid);

// Names under the daemon's /tmp that a capture file would leave ("QuillfenHelper.*").
std::vector<std::string> leftoverCaptureFiles(const Daemon& daemon);

std::size_t countOccurrences(std::string_view text, std::string_view needle);

}  // namespace quillfen::testing
