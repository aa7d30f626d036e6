// The real daemon judges all the code a caller runs, not only its executable: libraries it
// loads, executable memory, a client started by the loader, and code on a FUSE mount.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/signing/certificates.h"
#include "platform/linux/signing/code_signer.h"
#include "support/client_process.h"
#include "support/daemon_process.h"
#include "support/signed_client.h"
#include "support/test_files.h"

namespace quillfen {
namespace {

using namespace testing;

const std::string kPki = QUILLFEN_PKI_DIR;
constexpr const char* kPreloadLibrary = QUILLFEN_PRELOAD_LIBRARY;
constexpr const char* kCodeMappingClient = QUILLFEN_CODE_MAPPING_CLIENT;
constexpr const char* kEnv = "/usr/bin/env";
constexpr uid_t kNobody = 65534;
const ClientOptions kAsNobody{.runAs = kNobody};

constexpr std::string_view kNotProtected = "signature non conforme, OSStatus -66993";
constexpr std::string_view kNotVerifiable = "signature non conforme, OSStatus -67060";
constexpr std::string_view kAnonymousCode = "signature non conforme, OSStatus -67068";
constexpr std::string_view kNotAdmitted = "signature non conforme, OSStatus -67022";

// Signs the file in place with a leaf of the development PKI and its intermediate.
bool signFile(const std::string& path, std::string_view leaf, std::string_view identifier) {
    platform::SigningIdentity identity;
    identity.identifier = std::string(identifier);
    identity.key = platform::readPrivateKeyFile(kPki + "/" + std::string(leaf) + ".key");
    platform::X509StackPtr leafCerts =
        platform::readCertificateFile(kPki + "/" + std::string(leaf) + ".pem");
    if (!leafCerts) {
        ADD_FAILURE() << "no certificate " << leaf;
        return false;
    }
    identity.certificate.reset(sk_X509_shift(leafCerts.get()));
    identity.intermediates = platform::readCertificateFile(kPki + "/intermediate.pem");
    const platform::Verdict signing = platform::signCodeFile(path, identity);
    EXPECT_EQ(signing.status, platform::kStatusSuccess) << path << ": " << signing.reason;
    return signing.status == platform::kStatusSuccess;
}

bool copyFile(const std::string& from, const std::string& to, mode_t mode) {
    std::error_code error;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, error);
    EXPECT_FALSE(error) << from << " -> " << to << ": " << error.message();
    return !error && ::chmod(to.c_str(), mode) == 0;
}

// Runs the client in the daemon's namespace and checks the daemon's verdict: served, or
// refused with exactly this log line.
void expectVerdict(Daemon& daemon, const std::string& binary, const std::vector<std::string>& args,
                   std::string_view refusal, const ClientOptions& options = {}) {
    const std::string before = callerCheckLines(currentLog(daemon));
    Client client = startClient(daemon, binary, args, options);
    const pid_t pid = client.pid;
    const ClientResult result = finishClient(client);
    if (refusal.empty()) {
        EXPECT_EQ(result.out, "PONG uid=0\n") << result.err;
        EXPECT_EQ(callerCheckLines(currentLog(daemon)), before);
        return;
    }
    EXPECT_EQ(result.out, "ERROR unauthorized\n") << result.err;
    const std::string line = "QuillfenHelper: appelant refusé (pid " + std::to_string(pid) +
                             ") : " + std::string(refusal) + "\n";
    EXPECT_TRUE(waitForLog(daemon, line)) << currentLog(daemon);
}

// The signed client started with LD_PRELOAD (through env, as a shell would do it). ASan
// insists on coming first among the preloaded libraries; a sanitized client is told not to.
std::vector<std::string> preloadArgs(const std::string& library, const std::string& client) {
    return {"ASAN_OPTIONS=verify_asan_link_order=0", "LD_PRELOAD=" + library, client, "PING"};
}

// The code-mapping client, signed and installed as the genuine one is, in `dir`. Installed
// set-group-ID, a client ignores LD_PRELOAD: the code a test puts into it, it loads itself
// (its second argument).
std::optional<std::string> installedCodeMappingClient(const TempDir& dir) {
    const std::string client = dir.file("code-mapping-client");
    if (const std::optional<std::string> failure =
            installProtectedCopy(kCodeMappingClient, client)) {
        ADD_FAILURE() << *failure;
        return std::nullopt;
    }
    return client;
}

// Its arguments: the kind of its own code, then the library it loads, if any.
std::vector<std::string> loadingArgs(const char* kind, const std::string& library) {
    std::vector<std::string> args{kind};
    if (!library.empty()) {
        args.push_back(library);
    }
    return args;
}

// The library copied into a directory of its own, with the owner and modes given.
std::optional<std::string> placeLibrary(const TempDir& dir, const char* subdir, uid_t owner) {
    const std::string where = dir.file(subdir);
    const std::string library = where + "/libpreload.so";
    if (::mkdir(where.c_str(), 0755) != 0 || !copyFile(kPreloadLibrary, library, 0644) ||
        ::chown(where.c_str(), owner, owner) != 0 || ::chown(library.c_str(), owner, owner) != 0) {
        ADD_FAILURE() << "cannot place the library in " << where;
        return std::nullopt;
    }
    return library;
}

std::optional<std::string> signedLibrary(const TempDir& dir, std::string_view leaf) {
    const std::string library = dir.file("libsigned.so");
    if (!copyFile(kPreloadLibrary, library, 0644) || !signFile(library, leaf, "quillfen-preload")) {
        return std::nullopt;
    }
    return library;
}

struct LibraryCase {
    const char* name;
    // The library the signed client in `dir` loads; "" for none.
    std::function<std::optional<std::string>(const TempDir& dir)> library;
    std::string_view refusal;  // empty: served
};

const char* const kSystemLibrary = "/usr/lib/x86_64-linux-gnu/libz.so.1";

const LibraryCase kLibraries[] = {
    {"None", [](const TempDir&) { return std::string(); }, ""},
    {"SystemLibrary", [](const TempDir&) { return std::string(kSystemLibrary); }, ""},
    {"SignedBySameTeam", [](const TempDir& dir) { return signedLibrary(dir, "leaf"); }, ""},
    {"SignedByOtherTeam", [](const TempDir& dir) { return signedLibrary(dir, "leaf-wrong-team"); },
     kNotAdmitted},
    {"ModifiedAfterSigning",
     [](const TempDir& dir) -> std::optional<std::string> {
         std::optional<std::string> library = signedLibrary(dir, "leaf");
         // Renames the exported symbol: the library still loads, its signature no longer holds.
         std::optional<std::string> bytes = library ? readFile(*library) : std::nullopt;
         const std::size_t at =
             bytes ? bytes->find("quillfenTestPreloadMarker") : std::string::npos;
         if (at == std::string::npos) {
             return std::nullopt;
         }
         (*bytes)[at] = 'Q';
         return writeFile(*library, *bytes) ? library : std::nullopt;
     },
     kNotAdmitted},
    {"InDirectoryOfAnotherUser",
     [](const TempDir& dir) { return placeLibrary(dir, "user", kNobody); }, kNotAdmitted},
    // Root's file in root's directory, but /tmp above it lets anyone rename that directory.
    {"RootOwnedBelowWorldWritableDirectory",
     [](const TempDir& dir) { return placeLibrary(dir, "root", 0); }, kNotAdmitted},
};

void PrintTo(const LibraryCase& c, std::ostream* out) {
    *out << c.name;
}

class LoadedLibrary : public ::testing::TestWithParam<LibraryCase> {};

TEST_P(LoadedLibrary, IsServedOnlyWhenTheLibraryIsAdmitted) {
    const LibraryCase& c = GetParam();
    if (c.name == std::string_view("SystemLibrary") && ::access(kSystemLibrary, R_OK) != 0) {
        GTEST_SKIP() << kSystemLibrary << " is not installed";
    }
    Daemon daemon = startDaemon();
    ASSERT_GT(daemon.pid, 0);
    TempDir dir;
    const std::optional<std::string> client = installedCodeMappingClient(dir);
    ASSERT_TRUE(client);
    const std::optional<std::string> library = c.library(dir);
    ASSERT_TRUE(library);
    expectVerdict(daemon, *client, loadingArgs("none", *library), c.refusal);
}

INSTANTIATE_TEST_SUITE_P(Libraries, LoadedLibrary, ::testing::ValuesIn(kLibraries),
                         [](const ::testing::TestParamInfo<LibraryCase>& info) {
                             return std::string(info.param.name);
                         });

// The loader of a set-group-ID program ignores LD_PRELOAD: a library that would get the client
// refused never comes into it, and the client is served.
TEST(LoadedLibrary, PreloadIntoTheInstalledClientIsIgnored) {
    Daemon daemon = startDaemon();
    ASSERT_GT(daemon.pid, 0);
    TempDir dir;
    const std::optional<std::string> client = installClient(kGoodIdentity, dir);
    ASSERT_TRUE(client);
    const std::optional<std::string> library = placeLibrary(dir, "user", kNobody);
    ASSERT_TRUE(library);
    expectVerdict(daemon, kEnv, preloadArgs(*library, *client), "", kAsNobody);
}

struct CodeCase {
    const char* name;
    const char* kind;  // the argument of the code-mapping client
    std::string_view refusal;
};

const CodeCase kCodeCases[] = {
    {"NoneOfItsOwn", "none", ""},
    {"AnonymousExecutable", "anonymous", kAnonymousCode},
    {"WritableThenExecutable", "writable-then-executable", kAnonymousCode},
    {"ExecutableHeap", "heap", kAnonymousCode},
    // A memfd is a file, but one that nobody signed and anybody may write.
    {"ExecutableMemfd", "memfd", kNotAdmitted},
};

void PrintTo(const CodeCase& c, std::ostream* out) {
    *out << c.name;
}

class MappedCode : public ::testing::TestWithParam<CodeCase> {};

TEST_P(MappedCode, RefusesCodeWithoutASignedFile) {
    const CodeCase& c = GetParam();
    Daemon daemon = startDaemon();
    ASSERT_GT(daemon.pid, 0);
    TempDir dir;
    const std::optional<std::string> client = installedCodeMappingClient(dir);
    ASSERT_TRUE(client);
    expectVerdict(daemon, *client, {c.kind}, c.refusal);
}

INSTANTIATE_TEST_SUITE_P(Code, MappedCode, ::testing::ValuesIn(kCodeCases),
                         [](const ::testing::TestParamInfo<CodeCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(RunningCode, RefusesClientStartedByTheLoader) {
    const char* loader = "/lib64/ld-linux-x86-64.so.2";
    if (::access(loader, X_OK) != 0) {
        GTEST_SKIP() << loader << " is not here";
    }
    Daemon daemon = startDaemon();
    ASSERT_GT(daemon.pid, 0);
    TempDir dir;
    const std::optional<std::string> client = installClient(kGoodIdentity, dir);
    ASSERT_TRUE(client);
    // The process's executable is then the loader: not installed as the client is (and
    // signed by nobody), which is the first thing the daemon looks at.
    expectVerdict(daemon, loader, {*client, "PING"}, kNotProtected);
}

TEST(RunningCode, RefusesCodeOnFuseMount) {
    const char* bindfs = "/usr/bin/bindfs";
    if (::access("/dev/fuse", R_OK | W_OK) != 0 || ::access(bindfs, X_OK) != 0) {
        GTEST_SKIP() << "mounting FUSE needs /dev/fuse and bindfs (apt-get install bindfs)";
    }
    Daemon daemon = startDaemon();
    ASSERT_GT(daemon.pid, 0);
    TempDir source;
    TempDir mountPoint;
    TempDir dir;
    const std::optional<std::string> client = installClient(kGoodIdentity, source);
    const std::optional<std::string> loader = installedCodeMappingClient(dir);
    ASSERT_TRUE(client && loader);
    ASSERT_TRUE(signedLibrary(source, "leaf"));

    // Mounted in the daemon's namespace by a server this test owns, so that nothing outlives
    // the test: the mount goes with the namespace, the server with its owner. Not nosuid, so
    // that the client there runs set-group-ID as installed.
    Client server =
        startClient(daemon, bindfs, {"-f", "-o", "suid", source.path(), mountPoint.path()});
    const std::string seen =
        "/proc/" + std::to_string(daemon.pid) + "/root" + mountPoint.file("quillfen");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (::access(seen.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (::access(seen.c_str(), F_OK) != 0) {
        killClient(server);
        GTEST_SKIP() << "cannot mount FUSE here: " << finishClient(server, Seconds(1)).err;
    }

    // The executable on FUSE, then a signed library of the team on FUSE.
    expectVerdict(daemon, mountPoint.file("quillfen"), {"PING"}, kNotVerifiable);
    expectVerdict(daemon, *loader, loadingArgs("none", mountPoint.file("libsigned.so")),
                  kNotVerifiable);
    // The same files, read from where the kernel serves them, are fine.
    expectVerdict(daemon, *client, {"PING"}, "");
    expectVerdict(daemon, *loader, loadingArgs("none", source.file("libsigned.so")), "");

    EXPECT_EQ(runClient(daemon, "/bin/umount", {mountPoint.path()}).exitStatus, 0);
    EXPECT_EQ(finishClient(server).exitStatus, 0);
}

// What a hostile user of another uid gets from the daemon once it abuses a genuine client.
constexpr const char* kAttacker = QUILLFEN_ATTACKER;
constexpr const char* kVdsoHookLibrary = QUILLFEN_VDSO_HOOK_LIBRARY;
constexpr const char* kMapManyLibrary = QUILLFEN_MAP_MANY_LIBRARY;
constexpr std::string_view kTraced = "signature non conforme, OSStatus -67063";
constexpr std::string_view kUnderSeccomp = "signature non conforme, OSStatus -67037";
constexpr std::string_view kTooMuchCode = "signature non conforme, OSStatus -67004";

// Reads the client's standard output until it holds `needle`; what was read.
std::string readUntil(Client& client, std::string_view needle, Seconds timeout = Seconds(30)) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out.find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline &&
           readAvailable(client.out.get(), out, std::chrono::milliseconds(20))) {
    }
    return out;
}

// The one refusal line the attack left, whatever the pid of the process it abused.
void expectRefusal(Daemon& daemon, std::string_view refusal) {
    EXPECT_TRUE(waitForLog(daemon, ") : " + std::string(refusal) + "\n")) << currentLog(daemon);
}

TEST(RunningCodeAttack, RefusesHookHiddenInVdso) {
    Daemon daemon = startDaemon();
    ASSERT_GT(daemon.pid, 0);
    TempDir dir;
    const std::optional<std::string> client = installedCodeMappingClient(dir);
    const std::optional<std::string> hook = reachableCopy(dir, kVdsoHookLibrary);
    ASSERT_TRUE(client && hook);
    // The library is gone from maps by the time the client connects: only [vdso] tells.
    Client hooked = startClient(daemon, kEnv, {"LD_BIND_NOW=1", *client, "none", *hook}, kAsNobody);
    const pid_t pid = hooked.pid;
    const ClientResult result = finishClient(hooked);
    if (result.err.find("the tail of [vdso] is in use") != std::string::npos) {
        GTEST_SKIP() << "this kernel's [vdso] has no room for the hook";
    }
    ASSERT_NE(result.err.find("vdso hook: installed"), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "ERROR unauthorized\n") << result.err;
    EXPECT_TRUE(waitForLog(daemon, "appelant refusé (pid " + std::to_string(pid) +
                                       ") : " + std::string(kAnonymousCode) + "\n"))
        << currentLog(daemon);
}

// The installed client is not dumpable, so its /proc files are root's: only root may write to
// its own /proc/self/mem.
TEST(RunningCodeAttack, RefusesChangedPageOfFileMapping) {
    const std::pair<const char*, ClientOptions> cases[] = {
        {"patch-code-page", kAsNobody},
        {"write-proc-mem", {}},
    };
    for (const auto& [kind, options] : cases) {
        SCOPED_TRACE(kind);
        Daemon daemon = startDaemon();
        ASSERT_GT(daemon.pid, 0);
        TempDir dir;
        const std::optional<std::string> client = installedCodeMappingClient(dir);
        ASSERT_TRUE(client);
        expectVerdict(daemon, *client, {kind}, kAnonymousCode, options);
    }
}

// The installed client is not dumpable: to a tracer of its own user, the kernel refuses the
// seize. Root may trace it, and the daemon's look at every thread refuses it then.
TEST(RunningCodeAttack, RefusesTracerOnWorkerThread) {
    Daemon daemon = startDaemon();
    ASSERT_GT(daemon.pid, 0);
    TempDir dir;
    const std::optional<std::string> client = installedCodeMappingClient(dir);
    const std::optional<std::string> attacker = reachableCopy(dir, kAttacker);
    ASSERT_TRUE(client && attacker);
    const ClientResult asNobody =
        runClient(daemon, *attacker, {"seize-worker", *client}, "", kAsNobody);
    EXPECT_EQ(asNobody.exitStatus, 3) << asNobody.out << asNobody.err;
    EXPECT_NE(asNobody.err.find("PTRACE_SEIZE: Operation not permitted"), std::string::npos)
        << asNobody.err;
    EXPECT_EQ(asNobody.out, "");

    const ClientResult asRoot = runClient(daemon, *attacker, {"seize-worker", *client});
    EXPECT_EQ(asRoot.out, "ERROR unauthorized\n") << asRoot.err;
    expectRefusal(daemon, kTraced);
}

// The thief sends VERSION on the socket it took from the genuine, untouched client. Of the
// client's own user, it must set no_new_privs to install its filter, and the kernel then runs
// the client without its set-group-ID; root needs no such thing, and the daemon refuses the
// client for the filter alone.
TEST(RunningCodeAttack, RefusesClientUnderSeccompFilter) {
    struct Case {
        const char* name;
        ClientOptions options;
        std::string_view refusal;
    };
    const Case cases[] = {
        {"the client's own user", kAsNobody, kNotProtected},
        {"root", {}, kUnderSeccomp},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Daemon daemon = startDaemon();
        ASSERT_GT(daemon.pid, 0);
        TempDir dir;
        const std::optional<std::string> client = installClient(kGoodIdentity, dir);
        const std::optional<std::string> attacker = reachableCopy(dir, kAttacker);
        ASSERT_TRUE(client && attacker);
        const ClientResult result =
            runClient(daemon, *attacker, {"seccomp-thief", *client}, "", c.options);
        EXPECT_TRUE(result.out.starts_with("ERROR unauthorized\n")) << result.out << result.err;
        EXPECT_EQ(result.out.find("OK 1"), std::string::npos) << result.out;
        expectRefusal(daemon, c.refusal);
    }
}

TEST(RunningCodeAttack, ManyMappedFilesCostLittleAndHoldNobodyUp) {
    Daemon daemon = startDaemon();
    ASSERT_GT(daemon.pid, 0);
    TempDir dir;
    const std::optional<std::string> client = installClient(kGoodIdentity, dir);
    const std::optional<std::string> loader = installedCodeMappingClient(dir);
    ASSERT_TRUE(client && loader);
    // From the attacker's own directory: the unsigned library that gets the client refused,
    // once the files mapped below it have been judged.
    const std::string where = dir.file("user");
    const std::string library = where + "/libmany.so";
    ASSERT_EQ(::mkdir(where.c_str(), 0755), 0);
    ASSERT_TRUE(copyFile(kMapManyLibrary, library, 0644));
    ASSERT_EQ(::chown(where.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chown(library.c_str(), kNobody, kNobody), 0);

    Client attacker = startClient(daemon, *loader, loadingArgs("none", library), kAsNobody);
    const std::string mapped = readUntil(attacker, "mapped\n", Seconds(60));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(mapped, "mapped\n");
    // Queued behind the attacker: served as soon as the attacker is refused.
    Client genuine = startClient(daemon, *client, {"PING"});
    const std::string refused = readUntil(attacker, "\n");
    const Seconds answered = std::chrono::steady_clock::now() - start;
    const ClientResult served = finishClient(genuine);
    const Seconds waited = std::chrono::steady_clock::now() - start;
    const ClientResult attack = finishClient(attacker);

    EXPECT_EQ(refused, "ERROR unauthorized\n") << attack.err;
    EXPECT_LT(answered.count(), 0.5);
    expectRefusal(daemon, kTooMuchCode);
    EXPECT_EQ(served.out, "PONG uid=0\n") << served.err;
    EXPECT_LT(waited.count(), 1.0);
}

TEST(RunningCodeAttack, ClientOutlivesSystemLibraryReplacedByRename) {
    if (::access(kSystemLibrary, R_OK) != 0) {
        GTEST_SKIP() << kSystemLibrary << " is not installed";
    }
    Daemon daemon = startDaemon();
    ASSERT_GT(daemon.pid, 0);
    // A system directory of the daemon's namespace alone, where the test may replace a library
    // as a package manager does.
    ASSERT_EQ(runClient(daemon, "/bin/mount", {"-t", "tmpfs", "-o", "mode=0755", "tmpfs", "/mnt"})
                  .exitStatus,
              0);
    const std::string outside = "/proc/" + std::to_string(daemon.pid) + "/root/mnt/";
    ASSERT_TRUE(copyFile(kSystemLibrary, outside + "libz.so.1", 0644));
    TempDir dir;
    const std::optional<std::string> client = installedCodeMappingClient(dir);
    ASSERT_TRUE(client);

    Client running =
        startClient(daemon, *client, loadingArgs("ping-twice", "/mnt/libz.so.1"), kAsNobody);
    EXPECT_EQ(readUntil(running, "\n"), "PONG uid=0\n");
    ASSERT_TRUE(copyFile(kSystemLibrary, outside + "libz.so.1.new", 0644));
    ASSERT_EQ(::rename((outside + "libz.so.1.new").c_str(), (outside + "libz.so.1").c_str()), 0);
    const std::optional<std::string> maps =
        readFile("/proc/" + std::to_string(running.pid) + "/maps");
    EXPECT_NE(maps.value_or("").find("/mnt/libz.so.1 (deleted)"), std::string::npos);
    ASSERT_EQ(writeAll(running.in.get(), "\n"), 0);
    const ClientResult second = finishClient(running);
    EXPECT_EQ(second.out, "PONG uid=0\n") << second.err << callerCheckLines(currentLog(daemon));
    EXPECT_EQ(callerCheckLines(currentLog(daemon)), "");
}

// The daemon keeps what it found of a system library for the next connection; whatever would
// make a fresh walk from "/" refuse the library must refuse it at the next connection all
// the same. Each case is served until the verdict is kept, changed, then connected again.
struct KeptVerdictCase {
    const char* name;
    // Changes the tree at `root` (the daemon's /mnt, seen from outside): its library is
    // lib/libpreload.so.
    std::function<bool(const std::string& root)> change;
};

bool placeAsNobody(const std::string& from, const std::string& to) {
    return copyFile(from, to, 0644) && ::chown(to.c_str(), kNobody, kNobody) == 0;
}

const KeptVerdictCase kKeptVerdicts[] = {
    {"ItsDirectoryMadeWritable",
     [](const std::string& root) { return ::chmod((root + "lib").c_str(), 0757) == 0; }},
    {"ADirectoryAboveMadeWritable",
     [](const std::string& root) { return ::chmod(root.c_str(), 0775) == 0; }},
    {"ReplacedByRename",
     [](const std::string& root) {
         return placeAsNobody(kPreloadLibrary, root + "lib/new.so") &&
                ::rename((root + "lib/new.so").c_str(), (root + "lib/libpreload.so").c_str()) == 0;
     }},
    // The same file at the same path, in a directory of another user's put in place by rename;
    // the held directory is still root's.
    {"ItsDirectoryReplacedByRename",
     [](const std::string& root) {
         return ::rename((root + "lib").c_str(), (root + "old").c_str()) == 0 &&
                ::mkdir((root + "lib").c_str(), 0755) == 0 &&
                ::chown((root + "lib").c_str(), kNobody, kNobody) == 0 &&
                ::rename((root + "old/libpreload.so").c_str(),
                         (root + "lib/libpreload.so").c_str()) == 0;
     }},
};

void PrintTo(const KeptVerdictCase& c, std::ostream* out) {
    *out << c.name;
}

class KeptSystemVerdict : public ::testing::TestWithParam<KeptVerdictCase> {};

TEST_P(KeptSystemVerdict, GivesWayToAChangedTree) {
    Daemon daemon = startDaemon();
    ASSERT_GT(daemon.pid, 0);
    // A system tree of the daemon's namespace alone, root's all the way from "/".
    ASSERT_EQ(runClient(daemon, "/bin/mount", {"-t", "tmpfs", "-o", "mode=0755", "tmpfs", "/mnt"})
                  .exitStatus,
              0);
    const std::string root = "/proc/" + std::to_string(daemon.pid) + "/root/mnt/";
    ASSERT_EQ(::mkdir((root + "lib").c_str(), 0755), 0);
    ASSERT_TRUE(copyFile(kPreloadLibrary, root + "lib/libpreload.so", 0644));
    TempDir dir;
    const std::optional<std::string> client = installedCodeMappingClient(dir);
    ASSERT_TRUE(client);
    const std::vector<std::string> args = loadingArgs("none", "/mnt/lib/libpreload.so");

    // Three times: the second connection asks by name what the first one found, the third
    // takes it from the watches, which must then report the change.
    expectVerdict(daemon, *client, args, "");
    expectVerdict(daemon, *client, args, "");
    expectVerdict(daemon, *client, args, "");
    ASSERT_TRUE(GetParam().change(root));
    expectVerdict(daemon, *client, args, kNotAdmitted);
}

INSTANTIATE_TEST_SUITE_P(Changes, KeptSystemVerdict, ::testing::ValuesIn(kKeptVerdicts),
                         [](const ::testing::TestParamInfo<KeptVerdictCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace quillfen
