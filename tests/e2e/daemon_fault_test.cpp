// The real daemon under faults of its process: no descriptor left for accept from the start,
// and termination signals followed by a start on the same /run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/client_process.h"
#include "support/daemon_process.h"
#include "support/fault_support.h"
#include "support/signed_client.h"
#include "support/test_files.h"

namespace quillfen {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kAcceptFailure = "QuillfenHelper: accept() a échoué, errno 24\n";

// The start line, then nothing but accept failures.
bool holdsOnlyAcceptFailures(const std::string& log) {
    return log.starts_with(kStartLine) &&
           log.size() ==
               kStartLine.size() + countOccurrences(log, kAcceptFailure) * kAcceptFailure.size();
}

TEST(AcceptFailure, LogsAboutOnceASecondAndServesTheWaitingClientOnceDescriptorsAreFree) {
    // 0 to 2 and the listening socket: accept has no number left to give from the start,
    // unlike a limit lowered later, which a blocked accept has already got past.
    Daemon daemon = startFaultDaemon({.openFileLimit = 4});
    ASSERT_GT(daemon.pid, 0);
    const std::optional<std::string> client = installSignedCopy(daemon, kUnsignedClient);
    ASSERT_TRUE(client);

    ASSERT_TRUE(waitForLog(daemon, kAcceptFailure));
    Client waiting = startClient(daemon, *client, {"PING"});
    ASSERT_TRUE(waitUntilConnected(waiting.pid));

    const std::size_t before = countOccurrences(currentLog(daemon), kAcceptFailure);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const std::size_t during = countOccurrences(currentLog(daemon), kAcceptFailure) - before;
    EXPECT_GE(during, 2u) << "retried about once a second";
    EXPECT_LE(during, 5u) << "retried about once a second";
    EXPECT_TRUE(holdsOnlyAcceptFailures(currentLog(daemon))) << currentLog(daemon);
    std::string early;
    readAvailable(waiting.out.get(), early, Seconds(0));
    EXPECT_EQ(early, "") << "no reply while accept fails";

    rlimit limit{};
    ASSERT_EQ(::prlimit(daemon.pid, RLIMIT_NOFILE, nullptr, &limit), 0);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 1024);
    ASSERT_EQ(::prlimit(daemon.pid, RLIMIT_NOFILE, &limit, nullptr), 0) << std::strerror(errno);

    const ClientResult served = finishClient(waiting);
    EXPECT_EQ(served.out, "PONG uid=0\n");
    EXPECT_EQ(served.exitStatus, 0);
    EXPECT_EQ(runClient(daemon, *client, {"VERSION"}).out, "OK 1\n");
    EXPECT_FALSE(waitForExit(daemon, Seconds(0)));
    EXPECT_TRUE(holdsOnlyAcceptFailures(currentLog(daemon))) << currentLog(daemon);
}

// In the namespace: 0 when a socket file stands at the daemon's path and nobody listens.
int staleSocketFileStands() {
    struct stat status {};
    if (::lstat("/run/quillfen.helper.sock", &status) != 0 || !S_ISSOCK(status.st_mode)) {
        return 1;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "/run/quillfen.helper.sock");
    const bool refused =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 &&
        errno == ECONNREFUSED;
    return refused ? 0 : 2;
}

TEST(TerminationSignal, EndsTheDaemonSilentlyAndTheNextStartReplacesItsSocketFile) {
    for (const int signalNumber : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(::strsignal(signalNumber));
        Daemon daemon = startFaultDaemon({});
        ASSERT_GT(daemon.pid, 0);
        const DaemonNamespace ns = holdNamespace(daemon);
        const std::optional<std::string> client = installSignedCopy(daemon, kUnsignedClient);
        ASSERT_TRUE(client);
        ASSERT_EQ(runClient(daemon, *client, {"PING"}).out, "PONG uid=0\n");

        ASSERT_EQ(::kill(daemon.pid, signalNumber), 0);
        EXPECT_EQ(waitForExit(daemon, Seconds(10)), 128 + signalNumber);
        const std::optional<std::string> rest = readToEof(daemon.log.get(), Seconds(10));
        EXPECT_EQ(daemon.logText + rest.value_or("<log not closed>"), kStartLine);
        EXPECT_EQ(runInNamespace(ns, staleSocketFileStands), 0)
            << "1: no socket file left, 2: something still listens";

        Daemon next = startDaemonIn(ns);
        ASSERT_GT(next.pid, 0);
        EXPECT_EQ(runClient(next, *client, {"PING"}).out, "PONG uid=0\n");
        EXPECT_EQ(currentLog(next), kStartLine);
    }
}

// An OpenSSL configuration that activates the null provider alone: no digest, no
// signature check can succeed under it.
constexpr std::string_view kNullProviderConfig =
    "openssl_conf = openssl_init\n"
    "[openssl_init]\n"
    "providers = provider_sect\n"
    "[provider_sect]\n"
    "null = null_sect\n"
    "[null_sect]\n"
    "activate = 1\n";

// A zone file (TZif, version 1) of UTC with one leap-second record, from 1970 on, of
// `seconds`: once TZ names the file, glibc's gmtime takes that much off every UTC time it
// computes, so the time OpenSSL compares certificate dates with moves back as far.
std::string zoneFileSettingTheClockBack(std::uint32_t seconds) {
    std::string file = "TZif";
    file.append(16, '\0');  // version 1, then reserved
    const auto put32 = [&file](std::uint32_t value) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            file.push_back(static_cast<char>(value >> shift));
        }
    };
    // The counts of UT and standard indicators, leap records, transitions, types, name bytes.
    for (const std::uint32_t count : {0u, 0u, 1u, 0u, 1u, 4u}) {
        put32(count);
    }
    put32(0);  // the one type: offset 0, no daylight saving, its name at 0
    file.append("\0\0UTC\0", 6);
    put32(0);
    put32(seconds);
    return file;
}

// The kernel's rt_sigaction, which takes any signal: its struct, not glibc's.
void ignoreWithRawSigaction(int signalNumber) {
    struct {
        void (*handler)(int);
        unsigned long flags;
        void (*restorer)();
        std::uint64_t mask;
    } action{SIG_IGN, 0, nullptr, 0};
    if (::syscall(SYS_rt_sigaction, signalNumber, &action, nullptr, sizeof(action.mask)) != 0) {
        ::_exit(126);
    }
}

TEST(StartState, NeitherEnvironmentNorConfigurationNorSignalStateChangesWhatTheDaemonDoes) {
    TempDir dir;
    const std::string config = dir.file("null-provider.cnf");
    ASSERT_TRUE(writeFile(config, kNullProviderConfig));
    // Forty years back: before any certificate the build's PKI has issued.
    const std::string zone = dir.file("forty-years-back.tzif");
    ASSERT_TRUE(writeFile(zone, zoneFileSettingTheClockBack(40 * 365 * 86400)));
    ::chmod(dir.path().c_str(), 0755);
    struct Case {
        const char* name;
        std::vector<std::string> environment;
        std::function<void()> beforeExec;
    };
    const Case cases[] = {
        {"OPENSSL_CONF names a null-provider configuration", {"OPENSSL_CONF=" + config}, {}},
        // Unlike OPENSSL_CONF, read late: glibc looks at TZ at the first gmtime, which is
        // OpenSSL's first check of a certificate's dates, long after start-up.
        {"TZ names a zone file that sets the clock back before the certificates",
         {"TZ=" + zone},
         {}},
        {"the system's configuration is a null-provider one",
         {},
         [&config] {
             if (::mount(config.c_str(), "/usr/lib/ssl/openssl.cnf", nullptr, MS_BIND, nullptr) !=
                 0) {
                 ::_exit(126);
             }
         }},
        {"SIGCHLD ignored", {}, [] { ::signal(SIGCHLD, SIG_IGN); }},
        {"SIGTERM blocked",
         {},
         [] {
             sigset_t blocked;
             sigemptyset(&blocked);
             sigaddset(&blocked, SIGTERM);
             ::sigprocmask(SIG_BLOCK, &blocked, nullptr);
         }},
        // glibc refuses sigaction on 32 and 33, which it keeps for itself; the kernel does not.
        {"32, 33 and SIGUSR1 ignored",
         {},
         [] {
             for (const int signalNumber : {32, 33, SIGUSR1}) {
                 ignoreWithRawSigaction(signalNumber);
             }
         }},
        {"SIGINT and SIGHUP ignored, SIGUSR1 blocked",
         {"MALLOC_PERTURB_=165", "TZ=Pacific/Chatham"},
         [] {
             ::signal(SIGINT, SIG_IGN);
             ::signal(SIGHUP, SIG_IGN);
             sigset_t blocked;
             sigemptyset(&blocked);
             sigaddset(&blocked, SIGUSR1);
             ::sigprocmask(SIG_BLOCK, &blocked, nullptr);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Daemon daemon =
            startFaultDaemon({.environment = c.environment, .beforeExec = c.beforeExec});
        ASSERT_GT(daemon.pid, 0);
        const std::optional<std::string> client = installSignedCopy(daemon, kUnsignedClient);
        ASSERT_TRUE(client);
        // The genuine client passes the check.
        EXPECT_EQ(runClient(daemon, *client, {"PING"}).out, "PONG uid=0\n") << currentLog(daemon);
        // A tool runs and is waited for, and holds SIGPIPE ignored and nothing else
        // ignored or blocked, 32 and 33 included.
        const nlohmann::json request = {
            {"path", "/bin/sh"},
            {"args", {"-c", "grep -E '^Sig(Blk|Ign)' /proc/$$/status | cut -f2"}}};
        const nlohmann::json ran =
            nlohmann::json::parse(runClient(daemon, *client, {request.dump()}).out, nullptr, false);
        const std::string masks = ran.is_object() ? ran.value("stdout", "") : "";
        EXPECT_EQ(ran.is_object() ? ran["status"] : nlohmann::json(), 0) << ran;
        if (masks.size() == 34) {
            EXPECT_EQ(std::stoull(masks.substr(0, 16), nullptr, 16), 0u) << "blocked: " << masks;
            EXPECT_EQ(std::stoull(masks.substr(17, 16), nullptr, 16), 1ULL << (SIGPIPE - 1))
                << "ignored: " << masks;
        } else {
            ADD_FAILURE() << "no signal masks from the tool: " << ran;
        }
        // SIGTERM still ends it at once.
        ASSERT_EQ(::kill(daemon.pid, SIGTERM), 0);
        EXPECT_EQ(waitForExit(daemon, Seconds(10)), 128 + SIGTERM);
    }
}

}  // namespace
}  // namespace quillfen
