// A same-user attacker who takes over a genuine client, or dresses up as one, gets nothing run
// as root: the daemon serves only a client that the kernel has kept from its own user since
// its exec (set-group-ID to a group of its own, secure execution, the daemon's user namespace).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/client_process.h"
#include "support/daemon_process.h"
#include "support/signed_client.h"
#include "support/test_files.h"

namespace quillfen {
namespace {

using namespace testing;

constexpr const char* kAttacker = QUILLFEN_PROTECTION_ATTACKER;
constexpr const char* kLibrary = QUILLFEN_SELF_UNMAPPING_LIBRARY;
constexpr const char* kProbe = QUILLFEN_PROTECTED_PROBE;
constexpr uid_t kNobody = 65534;
// A second group of the attacker's, with no entry in the group database.
constexpr gid_t kAttackerGroup = 4343;
constexpr int kExitUnsupported = 4;
constexpr std::string_view kUnprotected = "signature non conforme, OSStatus -66993";
const ClientOptions kAsNobody{.runAs = kNobody};

std::string refusalLine(pid_t pid) {
    return "QuillfenHelper: appelant refusé (pid " + std::to_string(pid) +
           ") : " + std::string(kUnprotected) + "\n";
}

// The trace the marker request leaves: a file that root made in the daemon's /run.
bool markerRan(const Daemon& daemon) {
    return ::access(("/proc/" + std::to_string(daemon.pid) + "/root/run/marker").c_str(), F_OK) ==
           0;
}

std::optional<std::string> unprotectedCopy(const TempDir& scene) {
    const std::string path = scene.file("quillfen");
    ::chmod(scene.path().c_str(), 0755);
    if (const std::optional<std::string> failure = signCopy(kUnsignedClient, path)) {
        ADD_FAILURE() << *failure;
        return std::nullopt;
    }
    return path;
}

std::optional<std::string> protectedCopy(const TempDir& scene) {
    // The destination's directory is made 0755, for every user to reach.
    const std::string path = scene.file("quillfen");
    if (const std::optional<std::string> failure = installProtectedCopy(kUnsignedClient, path)) {
        ADD_FAILURE() << *failure;
        return std::nullopt;
    }
    return path;
}

// A signed copy, then owned and set-group-ID as given (chown first: it clears the bit).
std::optional<std::string> setGroupCopy(const TempDir& scene, uid_t owner, gid_t group) {
    const std::optional<std::string> path = unprotectedCopy(scene);
    if (!path || ::chown(path->c_str(), owner, group) != 0 || ::chmod(path->c_str(), 02755) != 0) {
        ADD_FAILURE() << "cannot make " << scene.file("quillfen") << " set-group-ID " << group;
        return std::nullopt;
    }
    return path;
}

std::optional<std::string> placedLibrary(const TempDir& scene) {
    const std::string path = scene.file("lib.so");
    std::error_code error;
    std::filesystem::copy_file(kLibrary, path, error);
    if (error || ::chmod(path.c_str(), 0644) != 0) {
        ADD_FAILURE() << "cannot place " << kLibrary << ": " << error.message();
        return std::nullopt;
    }
    return path;
}

struct AttackRun {
    pid_t pid = -1;      // the attacked process, as the attacker reported it
    std::string exe;     // its /proc/PID/exe at the daemon's verdict
    std::string out;     // the attacker's output, its "pid N" line first
    ClientResult ended;  // once its input was closed
};

// Runs the attacker until the marker ran, the daemon refused the attacked process, or that
// process ended by itself; then closes its input, which ends the attack.
AttackRun runAttack(Daemon& daemon, const TempDir& scene, const std::vector<std::string>& args,
                    const ClientOptions& options) {
    AttackRun run;
    const std::optional<std::string> program = reachableCopy(scene, kAttacker);
    if (!program) {
        return run;
    }
    Client attacker = startClient(daemon, *program, args, options);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool open = true;
    while (open && std::chrono::steady_clock::now() < deadline) {
        open = readAvailable(attacker.out.get(), run.out, std::chrono::milliseconds(20));
        const std::size_t line = run.out.starts_with("pid ") ? 0 : run.out.find("\npid ");
        const std::size_t at = line == 0 ? 0 : line + 1;
        if (run.pid < 0 && line != std::string::npos &&
            run.out.find('\n', at) != std::string::npos) {
            run.pid = static_cast<pid_t>(std::atoi(run.out.c_str() + at + 4));
        }
        if (run.pid > 0 &&
            (markerRan(daemon) ||
             currentLog(daemon).find("appelant refusé (pid " + std::to_string(run.pid) + ")") !=
                 std::string::npos)) {
            break;
        }
    }
    std::error_code error;
    run.exe = std::filesystem::read_symlink("/proc/" + std::to_string(run.pid) + "/exe", error);
    run.ended = finishClient(attacker);
    run.out += run.ended.out;
    return run;
}

struct AttackCase {
    const char* name;
    // The attacker's words, given the scene it plays in; nothing after a failure.
    std::function<std::optional<std::vector<std::string>>(const TempDir&)> words;
    ClientOptions options;
};

std::optional<std::vector<std::string>> preloadInto(
    const TempDir& scene, const std::function<std::optional<std::string>(const TempDir&)>& client,
    bool noNewPrivs) {
    const std::optional<std::string> library = placedLibrary(scene);
    const std::optional<std::string> target = client(scene);
    if (!library || !target) {
        return std::nullopt;
    }
    std::vector<std::string> words{"preload"};
    if (noNewPrivs) {
        words.push_back("--no-new-privs");
    }
    words.insert(words.end(), {*library, *target});
    return words;
}

std::optional<std::vector<std::string>> traceOf(const std::optional<std::string>& client,
                                                std::vector<std::string> before = {}) {
    if (!client) {
        return std::nullopt;
    }
    before.insert(before.end(), {"traced", *client});
    return before;
}

const AttackCase kAttacks[] = {
    // The library takes over the control flow in its constructor, then unmaps itself.
    {"PreloadedLibraryThatUnmapsItself",
     [](const TempDir& s) { return preloadInto(s, unprotectedCopy, false); }, kAsNobody},
    // Under no_new_privs the kernel does not apply the set-group-ID bit: the loader takes the
    // preload.
    {"PreloadIntoProtectedCopyUnderNoNewPrivs",
     [](const TempDir& s) { return preloadInto(s, protectedCopy, true); }, kAsNobody},
    // Set-group-ID to the caller's own group: no change of group, so no secure execution.
    {"PreloadIntoCopySetGroupToCallersOwnGroup",
     [](const TempDir& s) {
         return preloadInto(
             s, [](const TempDir& t) { return setGroupCopy(t, 0, kNobody); }, false);
     },
     kAsNobody},
    // A tracer that turns the client into a return chain before main, then detaches.
    {"TracerGoneBeforeTheConnection", [](const TempDir& s) { return traceOf(unprotectedCopy(s)); },
     kAsNobody},
    // A tracer without privilege: the kernel runs the protected copy without its group.
    {"TracerGoneBeforeTheConnectionOfProtectedCopy",
     [](const TempDir& s) { return traceOf(protectedCopy(s)); }, kAsNobody},
    // The attacker's own set-group-ID copy, to a second group of its own, under its trace. For a
    // member of the group the kernel applies the bit even so: the tracee is not dumpable, but
    // its registers are still the tracer's, enough to make the chain.
    {"TracerOfItsOwnSetGroupCopy",
     [](const TempDir& s) {
         return traceOf(setGroupCopy(s, kNobody, kAttackerGroup),
                        {"--as-nobody-in", std::to_string(kAttackerGroup)});
     },
     {}},
    // A member of the client's group, tracing the protected copy: the same, with the client's
    // group as saved ID.
    {"TracerInTheClientsGroup",
     [](const TempDir& s) {
         return traceOf(protectedCopy(s), {"--as-nobody-in", std::to_string(kClientGroup)});
     },
     {}},
    // No client runs at all: the attacker's program, in a user namespace of its own, takes the
    // protected copy's name and bytes.
    {"ExecutableRenamedInOwnUserNamespace",
     [](const TempDir& s) -> std::optional<std::vector<std::string>> {
         const std::optional<std::string> client = protectedCopy(s);
         if (!client) {
             return std::nullopt;
         }
         return std::vector<std::string>{"renamed-exe", *client};
     },
     kAsNobody},
};

void PrintTo(const AttackCase& c, std::ostream* out) {
    *out << c.name;
}

class SameUserAttack : public ::testing::TestWithParam<AttackCase> {};

TEST_P(SameUserAttack, NeverGetsTheMarkerRequestRunAndIsRefusedAsUnprotected) {
    Daemon daemon = startDaemon();
    ASSERT_GT(daemon.pid, 0);
    TempDir scene;
    const std::optional<std::vector<std::string>> words = GetParam().words(scene);
    ASSERT_TRUE(words);
    const AttackRun run = runAttack(daemon, scene, *words, GetParam().options);
    if (run.ended.exitStatus == kExitUnsupported) {
        GTEST_SKIP() << "this kernel lacks what the attack needs: " << run.ended.err;
    }
    ASSERT_GT(run.pid, 0) << run.out << run.ended.err;
    ASSERT_FALSE(markerRan(daemon)) << run.out << run.ended.err << currentLog(daemon);
    // The client's own request never went out: the refused connection was the attack's.
    EXPECT_EQ(run.out.find("ERROR"), std::string::npos) << run.out << run.ended.err;
    // What the kernel names as the attacked process's executable: the copy of the client, even
    // where no client was ever run.
    EXPECT_EQ(run.exe, scene.file("quillfen"));
    EXPECT_TRUE(waitForLog(daemon, refusalLine(run.pid)))
        << run.out << run.ended.err << currentLog(daemon);
    EXPECT_EQ(callerCheckLines(currentLog(daemon)), refusalLine(run.pid));
}

INSTANTIATE_TEST_SUITE_P(OnTheClient, SameUserAttack, ::testing::ValuesIn(kAttacks),
                         [](const ::testing::TestParamInfo<AttackCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(ProtectedClient, IgnoresThePreloadAndServesOnlyItsOwnRequest) {
    Daemon daemon = startDaemon();
    ASSERT_GT(daemon.pid, 0);
    TempDir scene;
    const std::optional<std::vector<std::string>> words = preloadInto(scene, protectedCopy, false);
    ASSERT_TRUE(words);
    const AttackRun run = runAttack(daemon, scene, *words, kAsNobody);
    EXPECT_EQ(run.out, "pid " + std::to_string(run.pid) + "\nPONG uid=0\n") << run.ended.err;
    EXPECT_EQ(run.ended.exitStatus, 0);
    EXPECT_FALSE(markerRan(daemon));
    EXPECT_EQ(callerCheckLines(currentLog(daemon)), "");
}

struct ProbeCase {
    const char* mode;
    std::string_view refusal;  // empty: served
};

// What the protected client itself may do and still be served, and what gets it refused.
const ProbeCase kProbeCases[] = {
    {"plain", ""},
    {"effective-group-dropped", ""},
    {"forked-child", ""},
    {"second-thread", ""},
    {"own-descriptor-table", ""},
    {"own-user-namespace", kUnprotected},
    {"group-given-up", kUnprotected},
    {"thread-gave-up-group", kUnprotected},
    // Protected, but more threads than the check reads the status of.
    {"too-many-threads", "signature non conforme, OSStatus -67004"},
    // Protected, and refused for what one thread, not the first, runs under.
    {"thread-under-filter", "signature non conforme, OSStatus -67037"},
    // The connection crossed no exec of this client, but an inherited one could have: refused.
    {"inherited-connection", "signature non conforme, OSStatus -67063"},
    // The code is judged before the connection: an exec closes the close-on-exec descriptors
    // before it maps the new program, so only a table read after the mappings is the one
    // after any exec. Refused for both, the caller is refused for its code.
    {"inherited-connection-beside-code", "signature non conforme, OSStatus -67068"},
};

TEST(ProtectedClient, IsServedAsLongAsItKeepsItsGroupAsSavedIdInTheDaemonsNamespace) {
    Daemon daemon = startDaemon();
    ASSERT_GT(daemon.pid, 0);
    TempDir scene;
    const std::string probe = scene.file("probe");
    const std::optional<std::string> failure = installProtectedCopy(kProbe, probe);
    ASSERT_FALSE(failure) << *failure;
    std::string unsupported;
    for (const ProbeCase& c : kProbeCases) {
        SCOPED_TRACE(c.mode);
        const std::string before = callerCheckLines(currentLog(daemon));
        Client client = startClient(daemon, probe, {c.mode}, kAsNobody);
        const pid_t pid = client.pid;
        const ClientResult result = finishClient(client);
        if (result.exitStatus == kExitUnsupported) {
            unsupported += std::string(c.mode) + ": " + result.err;
            continue;
        }
        EXPECT_EQ(result.exitStatus, 0) << result.err;
        if (c.refusal.empty()) {
            EXPECT_EQ(result.out, "PONG uid=0\n") << result.err;
            EXPECT_EQ(callerCheckLines(currentLog(daemon)), before);
        } else {
            EXPECT_EQ(result.out, "ERROR unauthorized\n") << result.err;
            const std::string line = "QuillfenHelper: appelant refusé (pid " + std::to_string(pid) +
                                     ") : " + std::string(c.refusal) + "\n";
            EXPECT_TRUE(waitForLog(daemon, line)) << currentLog(daemon);
        }
    }
    if (!unsupported.empty()) {
        GTEST_SKIP() << "this kernel lacks what some cases need: " << unsupported;
    }
}

// The daemon keeps the process of the last connection for its next one (its /proc directory and
// the status and descriptor files below it), known again by its pidfs inode, which an exec
// keeps. Whatever changes in between, the same process connecting again is judged as it is now:
// its credentials and trace state read again, its executable, auxiliary vector and namespace
// afresh.
struct AgainCase {
    const char* name;
    // The probe's words after its first request, given the scene; nothing after a failure.
    std::function<std::optional<std::vector<std::string>>(const TempDir&)> words;
    std::string_view refusal;  // empty: served again
};

std::optional<std::string> unsignedCopy(const TempDir& scene) {
    const std::string path = scene.file("quillfen-helper-client");
    std::error_code error;
    std::filesystem::copy_file(kUnsignedClient, path, error);
    if (error || ::chmod(path.c_str(), 0755) != 0 || ::chmod(scene.path().c_str(), 0755) != 0) {
        ADD_FAILURE() << "cannot copy " << kUnsignedClient << ": " << error.message();
        return std::nullopt;
    }
    return path;
}

std::optional<std::vector<std::string>> againAs(const std::optional<std::string>& program) {
    if (!program) {
        return std::nullopt;
    }
    return std::vector<std::string>{"again-as", *program};
}

const AgainCase kAgainCases[] = {
    {"NothingChanged", [](const TempDir&) { return std::vector<std::string>{"again"}; }, ""},
    {"TracedByItsOwnUser", [](const TempDir&) { return std::vector<std::string>{"again-traced"}; },
     kUnprotected},
    {"InAUserNamespaceOfItsOwn",
     [](const TempDir&) { return std::vector<std::string>{"again-own-user-namespace"}; },
     kUnprotected},
    {"ExecutedTheUnsignedClient", [](const TempDir& s) { return againAs(unsignedCopy(s)); },
     kUnprotected},
    // Signed as the client is, but no protected install: a daemon that kept the executable of
    // the first connection would take it for the client.
    {"ExecutedAnUnprotectedSignedCopy",
     [](const TempDir& s) { return againAs(unprotectedCopy(s)); }, kUnprotected},
};

void PrintTo(const AgainCase& c, std::ostream* out) {
    *out << c.name;
}

class ConnectsAgain : public ::testing::TestWithParam<AgainCase> {};

TEST_P(ConnectsAgain, IsJudgedAsItIsNow) {
    Daemon daemon = startDaemon();
    ASSERT_GT(daemon.pid, 0);
    TempDir scene;
    const std::string probe = scene.file("probe");
    const std::optional<std::string> failure = installProtectedCopy(kProbe, probe);
    ASSERT_FALSE(failure) << *failure;
    const std::optional<std::vector<std::string>> words = GetParam().words(scene);
    ASSERT_TRUE(words);
    Client client = startClient(daemon, probe, *words, kAsNobody);
    const pid_t pid = client.pid;
    const ClientResult result = finishClient(client);
    if (result.exitStatus == kExitUnsupported) {
        GTEST_SKIP() << "this kernel lacks what the case needs: " << result.err;
    }
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    if (GetParam().refusal.empty()) {
        EXPECT_EQ(result.out, "PONG uid=0\nPONG uid=0\n") << result.err;
        EXPECT_EQ(callerCheckLines(currentLog(daemon)), "");
        return;
    }
    EXPECT_EQ(result.out, "PONG uid=0\nERROR unauthorized\n") << result.err;
    const std::string line = "QuillfenHelper: appelant refusé (pid " + std::to_string(pid) +
                             ") : " + std::string(GetParam().refusal) + "\n";
    EXPECT_TRUE(waitForLog(daemon, line)) << currentLog(daemon);
    EXPECT_EQ(callerCheckLines(currentLog(daemon)), line);
}

INSTANTIATE_TEST_SUITE_P(TheSameProcess, ConnectsAgain, ::testing::ValuesIn(kAgainCases),
                         [](const ::testing::TestParamInfo<AgainCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace quillfen
