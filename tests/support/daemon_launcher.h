// The one way the tests and the benchmarks start the real daemon and sign and install copies
// of a client: a forked child in mount namespaces of its own, set up as one options value says.
// Nothing here reports to GoogleTest, so the benchmark drivers link it too; failures are
// returned as text.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/test_files.h"
#include "util/unique_fd.h"

namespace quillfen::testing {

inline constexpr std::string_view kStartLine =
    "QuillfenHelper: version 1 à l'écoute sur /var/run/quillfen.helper.sock, uid 0, "
    "contrôle de l'appelant actif\n";

// Pointers to the words, ending in a null pointer, as execve and posix_spawn take them;
// valid while the words are.
std::vector<char*> argvOf(std::vector<std::string>& words);

// A file of the build's bin/ directory.
std::string binFile(std::string_view name);
// A file of the development PKI: pkiFile("leaf", ".key").
std::string pkiFile(std::string_view stem, std::string_view extension);

// The daemon's mount namespace (and user namespace, when it has one of its own), held
// open so that it outlives the daemon.
struct DaemonNamespace {
    UniqueFd mount;
    UniqueFd user;
};

struct LaunchOptions {
    // The daemon's binary; empty for bin/quillfen-helper-test.
    std::string binary{};
    // Words run in front of the binary, which becomes their last word (valgrind, say).
    std::vector<std::string> wrapper{};
    // The daemon's whole environment, as "NAME=value": empty by default, as under launchd.
    std::vector<std::string> environment{};
    // Join this namespace instead of making one: a restart sees the same /run and /tmp.
    const DaemonNamespace* joinNamespace = nullptr;
    // A user namespace that maps the caller to root; nothing: only when not run as root.
    std::optional<bool> userNamespace{};
    // A fresh tmpfs on /run, so the socket never touches the host's.
    bool privateRun = true;
    // Leave a socket file nobody listens on where the daemon will bind.
    bool staleSocketFile = false;
    // Mount a tmpfs of its own on /tmp, with these mount options (or read-only).
    std::optional<std::string> tmpOptions{};
    bool readOnlyTmp = false;
    // Runs in the daemon's child once its mounts are made, before exec: another signal
    // state, a file mounted over a system one. Async-signal-safe calls only.
    std::function<void()> beforeExec{};
    // Run it as the first process of a pid namespace of its own, with that namespace's /proc.
    bool privatePidNamespace = false;
    // A seccomp filter makes getsockopt(SO_PEERPIDFD) fail with ENOPROTOOPT, as before 6.5.
    bool withoutPeerPidfd = false;
    // Soft RLIMIT_NOFILE the daemon starts with (the hard limit stays).
    std::optional<rlim_t> openFileLimit{};
    // Standard error into this file instead of a pipe, so that thousands of log lines
    // never block a daemon nobody reads.
    std::string logFile{};
    // How long the start line may take (seconds; valgrind needs many).
    double startTimeout = 10;
};

// Owner of one daemon process: killed and reaped when the owner goes. The child dies
// with the thread that forked it (PR_SET_PDEATHSIG), so a crashed test leaves none.
struct Daemon {
    pid_t pid = -1;
    UniqueFd log;                   // read end of the daemon's standard error
    std::string logText;            // what has been read from it so far
    std::optional<int> exitStatus;  // once reaped: the exit code, or 128 + signal
    bool logIsFile = false;         // a file has no end while the daemon runs

    Daemon() = default;
    Daemon(Daemon&& other) noexcept;
    Daemon& operator=(Daemon&&) = delete;
    ~Daemon();
};

struct Launch {
    Daemon daemon;        // pid -1 when it could not be started
    std::string failure;  // empty once the daemon announced itself
};

// Forks the daemon as the options say and waits for its start line.
Launch launchDaemon(const LaunchOptions& options);

// Reads the log until it holds `needle` or the time passes; true when found.
bool waitForLog(Daemon& daemon, std::string_view needle, Seconds timeout = Seconds(10));

// The log as far as it has been written at this moment.
const std::string& currentLog(Daemon& daemon);

// Waits for the daemon to end; its exit status, or nothing when it still runs.
std::optional<int> waitForExit(Daemon& daemon, Seconds timeout);

// Opens the namespaces of a process; mount is invalid when they cannot be opened.
DaemonNamespace openNamespace(pid_t pid);

// Joins a held namespace: user first, since it grants the right to join the mount
// namespace it owns. Async-signal-safe, for forked children; false on failure.
bool joinNamespace(const DaemonNamespace& ns);

// Runs body in a forked child that has joined the namespace; its exit status, or -1.
int runInNamespace(const DaemonNamespace& ns, const std::function<int()>& body);

// Who signs: a leaf certificate (and key) of the development PKI, the intermediate that
// issued it, and the signing identifier.
struct Identity {
    std::string_view leaf;          // PKI file stem: leaf.pem and leaf.key
    std::string_view intermediate;  // PKI file stem of the chain
    std::string_view identifier;
};

inline constexpr Identity kGoodIdentity{"leaf", "intermediate", "quillfen"};

// Copies binary to destination (mode 0755) and signs it with quillfen-codesign: a signed
// copy that is not installed as the client is (no set-group-ID). Nothing once signed, else
// what went wrong with the tool's output. Each call makes a new inode: the signer renames its
// output over the destination. `padding` zero bytes appended before signing make a large
// client out of a small one.
std::optional<std::string> signCopy(const std::string& binary, const std::string& destination,
                                    const Identity& identity = kGoodIdentity,
                                    std::uint64_t padding = 0);

// The group of an installed client: a gid with no entry in the group database and in no
// test user's groups, so that a client run set-group-ID holds it as its saved ID only.
inline constexpr gid_t kClientGroup = 4242;

// Installs binary at destination as the client is installed: signed with identity (nothing:
// left unsigned), then owned root:kClientGroup, mode 02755. Nothing once done, else what failed.
// The destination's directory is made 0755; it must lie outside the build tree, on a mount
// without nosuid. A new inode each time, like signCopy.
std::optional<std::string> installProtectedCopy(
    const std::string& binary, const std::string& destination,
    const std::optional<Identity>& identity = kGoodIdentity, std::uint64_t padding = 0);

}  // namespace quillfen::testing
