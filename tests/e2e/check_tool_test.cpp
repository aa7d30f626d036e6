// quillfen-helper-check against the callers the daemon refuses: each attack of the end-to-end
// tests, held connected to a socket that never answers, is diagnosed with the step that
// refuses it and the exact line the daemon logs for it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/client_process.h"
#include "support/daemon_launcher.h"
#include "support/signed_client.h"
#include "support/test_files.h"

namespace quillfen {
namespace {

using namespace testing;

constexpr const char* kProbe = QUILLFEN_PROTECTED_PROBE;
constexpr const char* kCodeMappingClient = QUILLFEN_CODE_MAPPING_CLIENT;
constexpr const char* kPreloadLibrary = QUILLFEN_PRELOAD_LIBRARY;
constexpr uid_t kNobody = 65534;
constexpr int kExitUnsupported = 4;
constexpr std::string_view kAccepted = "accepted\n";

// A listener in a mount namespace of its own with a fresh /run, on the daemon's socket, that
// accepts and never answers: a client connected to it waits for its reply, and stays as it
// was when it connected. It says "accepted" for each connection; killed with the owner.
Daemon startSilentListener() {
    Daemon listener;
    int log[2];
    if (::pipe2(log, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return listener;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "/var/run/quillfen.helper.sock");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/run", "tmpfs", MS_NODEV, "mode=0755") != 0 || fd < 0 ||
            ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::chmod(address.sun_path, 0666) != 0 || ::listen(fd, 16) != 0 ||
            ::write(log[1], "ready\n", 6) != 6) {
            ::_exit(126);
        }
        for (;;) {
            // Each accepted connection stays open, unanswered, until the listener is killed.
            if (::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC) >= 0 &&
                ::write(log[1], kAccepted.data(), kAccepted.size()) < 0) {
                ::_exit(126);
            }
        }
    }
    ::close(log[1]);
    listener.log.reset(log[0]);
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return listener;
    }
    listener.pid = pid;
    EXPECT_TRUE(waitForLog(listener, "ready\n"));
    return listener;
}

struct CheckRun {
    std::optional<int> exitStatus;
    std::string out;
    std::string err;
};

CheckRun runCheck(std::vector<std::string> args) {
    CheckRun run;
    args.insert(args.begin(), binFile("quillfen-helper-check"));
    std::vector<char*> argv = argvOf(args);
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return run;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::dup2(out[1], STDOUT_FILENO) < 0 || ::dup2(err[1], STDERR_FILENO) < 0) {
            ::_exit(127);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    const UniqueFd outRead(out[0]);
    const UniqueFd errRead(err[0]);
    run.out = readToEof(outRead.get(), Seconds(30)).value_or("(no end)");
    run.err = readToEof(errRead.get(), Seconds(30)).value_or("(no end)");
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid) {
        run.exitStatus = decodeWaitStatus(status);
    }
    return run;
}

// The tool as the tests run it: the development PKI's root is the anchor.
CheckRun checkPid(pid_t pid) {
    return runCheck({"--anchor", pkiFile("root", ".pem"), std::to_string(pid)});
}

std::string refusalLine(pid_t pid, std::string_view reason) {
    return "QuillfenHelper: appelant refusé (pid " + std::to_string(pid) +
           ") : " + std::string(reason) + "\n";
}

// A subject: the program to run (installed in the scene), its words, and how it runs.
struct Subject {
    std::string binary;
    std::vector<std::string> args;
    ClientOptions options;
};

struct AttackCase {
    const char* name;
    // The subject, given the scene it plays in; nothing after a failure.
    std::function<std::optional<Subject>(const TempDir&)> subject;
    std::string step;    // a fragment of the line of the step that decides
    std::string reason;  // the refusal's end in the daemon's log line; empty: served
};

std::optional<std::string> installed(const char* binary, const TempDir& scene,
                                     const std::optional<Identity>& identity = kGoodIdentity) {
    const std::string path = scene.file("subject");
    if (const std::optional<std::string> failure = installProtectedCopy(binary, path, identity)) {
        ADD_FAILURE() << *failure;
        return std::nullopt;
    }
    return path;
}

std::function<std::optional<Subject>(const TempDir&)> probe(const char* mode) {
    return [mode](const TempDir& scene) -> std::optional<Subject> {
        const std::optional<std::string> path = installed(kProbe, scene);
        if (!path) {
            return std::nullopt;
        }
        return Subject{*path, {mode}, {.runAs = kNobody}};
    };
}

std::function<std::optional<Subject>(const TempDir&)> client(
    const std::optional<Identity>& identity, ClientOptions options = {}) {
    return [identity, options](const TempDir& scene) -> std::optional<Subject> {
        const std::optional<std::string> path = installed(kUnsignedClient, scene, identity);
        if (!path) {
            return std::nullopt;
        }
        return Subject{*path, {"PING"}, options};
    };
}

std::function<std::optional<Subject>(const TempDir&)> codeMapping(std::vector<std::string> args) {
    return [args](const TempDir& scene) -> std::optional<Subject> {
        const std::optional<std::string> path = installed(kCodeMappingClient, scene);
        if (!path) {
            return std::nullopt;
        }
        return Subject{*path, args, {.runAs = kNobody}};
    };
}

// A library the code-mapping client loads from a directory of nobody's: neither a system file
// nor signed.
std::optional<Subject> loadsUsersLibrary(const TempDir& scene) {
    const std::string where = scene.file("lib");
    const std::string library = where + "/libpreload.so";
    const std::optional<std::string> path = installed(kCodeMappingClient, scene);
    if (!path || ::mkdir(where.c_str(), 0755) != 0 || !writeFile(library, "") ||
        ::chown(where.c_str(), kNobody, kNobody) != 0) {
        ADD_FAILURE() << "cannot place the library in " << where;
        return std::nullopt;
    }
    const std::optional<std::string> bytes = readFile(kPreloadLibrary);
    if (!bytes || !writeFile(library, *bytes) || ::chmod(library.c_str(), 0644) != 0 ||
        ::chown(library.c_str(), kNobody, kNobody) != 0) {
        ADD_FAILURE() << "cannot copy " << kPreloadLibrary;
        return std::nullopt;
    }
    return Subject{*path, {"none", library}, {.runAs = kNobody}};
}

// A signed copy that is not installed set-group-ID.
std::optional<Subject> unprotectedClient(const TempDir& scene) {
    const std::string path = scene.file("subject");
    ::chmod(scene.path().c_str(), 0755);
    if (const std::optional<std::string> failure = signCopy(kUnsignedClient, path)) {
        ADD_FAILURE() << *failure;
        return std::nullopt;
    }
    return Subject{path, {"PING"}, {.runAs = kNobody}};
}

std::optional<Subject> modifiedClient(const TempDir& scene) {
    std::optional<Subject> subject = client(kGoodIdentity)(scene);
    if (!subject || !modifySignedClient(subject->binary)) {
        ADD_FAILURE() << "cannot modify the signed client";
        return std::nullopt;
    }
    return subject;
}

const std::string kUnprotected = "signature non conforme, OSStatus -66993";

const AttackCase kAttacks[] = {
    {"ProtectedSignedClient", client(kGoodIdentity), "connexion : sautée : il faut la connexion",
     ""},
    {"SignedCopyNotSetGroupId", unprotectedClient,
     "installation non protégée, il manque : set-group-ID avec exécution pour le groupe",
     kUnprotected},
    {"GroupGivenUp", probe("group-given-up"), " : groupe sauvegardé 65534, et non 4242",
     kUnprotected},
    {"OwnUserNamespace", probe("own-user-namespace"),
     "protection : dans un espace de noms utilisateur autre que celui du démon", kUnprotected},
    {"ThreadGaveUpGroup", probe("thread-gave-up-group"), " : ne tient plus le groupe 4242",
     kUnprotected},
    {"ThreadUnderFilter", probe("thread-under-filter"),
     " : sous un filtre seccomp (OSStatus -67037)", "signature non conforme, OSStatus -67037"},
    {"TooManyThreads", probe("too-many-threads"), "fils, plus que 1024 (OSStatus -67004)",
     "signature non conforme, OSStatus -67004"},
    {"TracedByRoot", client(kGoodIdentity, {.traced = true, .runAs = std::nullopt}),
     " : tracé par le pid ", "signature non conforme, OSStatus -67063"},
    {"Unsigned", client(std::nullopt), " : aucune signature (OSStatus -67062)",
     "signature non conforme, OSStatus -67062"},
    {"ModifiedAfterSigning", modifiedClient, "(OSStatus -67061)",
     "signature non conforme, OSStatus -67061"},
    {"WrongTeam", client(Identity{"leaf-wrong-team", "intermediate", "quillfen"}),
     " : exigence non satisfaite (OSStatus -67050)", "signature non conforme, OSStatus -67050"},
    {"AnonymousCode", codeMapping({"anonymous"}),
     " : mémoire exécutable sans fichier derrière (OSStatus -67068)",
     "signature non conforme, OSStatus -67068"},
    {"PatchedCodePage", codeMapping({"patch-code-page"}), " : tient une copie privée d'une page",
     "signature non conforme, OSStatus -67068"},
    {"UsersLibrary", loadsUsersLibrary, "/lib/libpreload.so : ni fichier système",
     "signature non conforme, OSStatus -67022"},
    // Refused by the daemon for the connection alone (-67063): the tool cannot see that.
    {"InheritedConnection", probe("inherited-connection"), "connexion : sautée", ""},
};

void PrintTo(const AttackCase& c, std::ostream* out) {
    *out << c.name;
}

class CheckTool : public ::testing::TestWithParam<AttackCase> {};

TEST_P(CheckTool, NamesTheStepThatDecidesAndEndsWithTheDaemonsLine) {
    const AttackCase& c = GetParam();
    Daemon listener = startSilentListener();
    ASSERT_GT(listener.pid, 0);
    TempDir scene;
    const std::optional<Subject> subject = c.subject(scene);
    ASSERT_TRUE(subject);
    Client running = startClient(listener, subject->binary, subject->args, subject->options);
    ASSERT_GT(running.pid, 0);
    if (subject->options.traced) {
        // Stopped at its exec; let it run on under the trace.
        int status = 0;
        ASSERT_EQ(::waitpid(running.pid, &status, 0), running.pid);
        ASSERT_TRUE(WIFSTOPPED(status));
        ASSERT_EQ(::ptrace(PTRACE_CONT, running.pid, nullptr, nullptr), 0);
    }
    if (!waitForLog(listener, kAccepted, Seconds(20))) {
        const ClientResult ended = finishClient(running);
        if (ended.exitStatus == kExitUnsupported) {
            GTEST_SKIP() << "this kernel lacks what the case needs: " << ended.err;
        }
        FAIL() << "the subject never connected: " << ended.out << ended.err;
    }
    const pid_t pid = running.pid;
    const CheckRun run = checkPid(pid);
    killClient(running);

    const std::string step = c.step;
    const std::string traced = c.step == " : tracé par le pid " ? std::to_string(::getpid()) : "";
    EXPECT_NE(run.out.find(step + traced), std::string::npos) << run.out << run.err;
    if (c.reason.empty()) {
        EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
        EXPECT_TRUE(run.out.ends_with(
            "servi : le démon servirait ce processus, la connexion mise à part\n"))
            << run.out;
    } else {
        EXPECT_EQ(run.exitStatus, 1) << run.out << run.err;
        // The last line is the daemon's; the step that refuses is the one just before it.
        EXPECT_TRUE(run.out.ends_with(refusalLine(pid, c.reason))) << run.out;
        const std::string lines = run.out.substr(0, run.out.rfind("QuillfenHelper: "));
        const std::size_t last = lines.rfind('\n', lines.size() - 2);
        const std::string decisive = lines.substr(last == std::string::npos ? 0 : last + 1);
        EXPECT_NE(decisive.find(step), std::string::npos) << run.out;
    }
    EXPECT_EQ(run.err, "");
}

INSTANTIATE_TEST_SUITE_P(OnEachAttack, CheckTool, ::testing::ValuesIn(kAttacks),
                         [](const ::testing::TestParamInfo<AttackCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(CheckTool, RefusesAPidWithNoProcessAsCodeNotFound) {
    // A pid beyond any the kernel gives (pid_max is at most 4194304).
    const pid_t none = 4194305;
    const CheckRun run = checkPid(none);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_NE(run.out.find("recherche : /proc/4194305 illisible, errno 2 (OSStatus -67065)\n"),
              std::string::npos)
        << run.out;
    EXPECT_TRUE(run.out.ends_with(refusalLine(none, "code introuvable, OSStatus -67065")))
        << run.out;
}

TEST(CheckTool, AnswersHelpVersionAndMisuse) {
    const std::string usage =
        "usage : quillfen-helper-check [--anchor PEM] PID\n"
        "        quillfen-helper-check --help | --version\n";
    const struct {
        std::vector<std::string> args;
        int exitStatus;
        std::string out;  // its start
        std::string err;
    } cases[] = {
        {{"--version"}, 0, "quillfen-helper-check (QuillfenHelper) 1\n", ""},
        {{"-V"}, 0, "quillfen-helper-check (QuillfenHelper) 1\n", ""},
        {{"--help"}, 0, usage, ""},
        {{"-h"}, 0, usage, ""},
        {{}, 2, "", usage},
        {{"1", "2"}, 2, "", usage},
        {{"--bogus", "1"}, 2, "", usage},
        {{"-5"}, 2, "", usage},
        {{"--anchor"}, 2, "", usage},
        {{"12ab"}, 2, "", "quillfen-helper-check: PID invalide : 12ab\n" + usage},
        {{"0"}, 2, "", "quillfen-helper-check: PID invalide : 0\n" + usage},
        {{"99999999999"}, 2, "", "quillfen-helper-check: PID invalide : 99999999999\n" + usage},
        {{"--anchor", "/nonexistent/anchors.pem", "1"},
         2,
         "",
         "quillfen-helper-check: /nonexistent/anchors.pem : No such file or directory\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.front());
        const CheckRun run = runCheck(c.args);
        EXPECT_EQ(run.exitStatus, c.exitStatus);
        EXPECT_TRUE(run.out.starts_with(c.out)) << run.out;
        if (c.out.empty()) {
            EXPECT_EQ(run.out, "");
        }
        EXPECT_EQ(run.err, c.err);
    }
}

}  // namespace
}  // namespace quillfen
