// Hostile callers for the benchmark, run as another user inside the daemon's namespace: the
// costly ones, the lease trap and a user's tmpfs handed to the genuine client.
#include "costly_callers.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>

#include "base/constants.h"
#include "perf_harness.h"
#include "support/daemon_launcher.h"
#include "support/test_files.h"
#include "support/user_tmpfs.h"
#include "util/unique_fd.h"

namespace quillfen::bench {
namespace {

using testing::Seconds;

constexpr uid_t kNobody = 65534;
constexpr char kRefused[] = "ERROR unauthorized";
constexpr char kPong[] = "PONG uid=";

// Owner of one caller process: killed and reaped when the owner goes.
struct CallerProcess {
    pid_t pid = -1;
    UniqueFd err;         // read end of its standard error
    std::string errText;  // what has been read from it
    std::optional<int> status;

    CallerProcess() = default;
    CallerProcess(const CallerProcess&) = delete;
    CallerProcess& operator=(const CallerProcess&) = delete;
    ~CallerProcess() {
        if (pid > 0 && !status) {
            ::kill(pid, SIGKILL);
            int ignored = 0;
            ::waitpid(pid, &ignored, 0);
        }
    }
};

// Starts the words as uid inside the daemon's namespace, its standard output into outPath,
// `inherited` (when not -1) as its descriptor 3. False when it could not be started.
bool startCaller(pid_t daemonPid, uid_t uid, std::vector<std::string> words,
                 const std::string& outPath, int inherited, CallerProcess* caller) {
    const testing::DaemonNamespace ns = testing::openNamespace(daemonPid);
    std::vector<char*> argv = testing::argvOf(words);
    int err[2];
    const UniqueFd out(::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!ns.mount.valid() || !out.valid() || ::pipe2(err, O_CLOEXEC) != 0) {
        return false;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Async-signal-safe calls only until exec.
        const bool ready = testing::joinNamespace(ns) && ::setgroups(0, nullptr) == 0 &&
                           ::setgid(uid) == 0 && ::setuid(uid) == 0 &&
                           ::dup2(out.get(), STDOUT_FILENO) >= 0 &&
                           ::dup2(err[1], STDERR_FILENO) >= 0 &&
                           (inherited < 0 ||
                            (inherited == 3 ? ::fcntl(3, F_SETFD, 0) : ::dup2(inherited, 3)) >= 0);
        if (!ready) {
            ::_exit(126);
        }
        ::close_range(inherited < 0 ? 3 : 4, ~0U, 0);
        char* const envp[] = {nullptr};
        ::execve(argv[0], argv.data(), envp);
        ::_exit(127);
    }
    ::close(err[1]);
    caller->err.reset(err[0]);
    caller->pid = pid;
    return pid > 0;
}

// Reads the caller's standard error until it holds `needle` or the caller ends.
bool waitForText(CallerProcess* caller, std::string_view needle, Seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (
        caller->errText.find(needle) == std::string::npos &&
        std::chrono::steady_clock::now() < deadline &&
        testing::readAvailable(caller->err.get(), caller->errText, std::chrono::milliseconds(20))) {
    }
    return caller->errText.find(needle) != std::string::npos;
}

// Waits for the caller to end (killing it past the time); true when it exited with 0.
bool finishCaller(CallerProcess* caller, Seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (::waitpid(caller->pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(caller->pid, SIGKILL);
            ::waitpid(caller->pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    caller->status = status;
    testing::readAvailable(caller->err.get(), caller->errText, std::chrono::milliseconds(0));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "quillfen-bench: caller %d ended with status %d: %s\n",
                     static_cast<int>(caller->pid), status, caller->errText.c_str());
        return false;
    }
    return true;
}

std::vector<double> readDurations(const std::string& path) {
    std::vector<double> durations;
    std::istringstream lines(testing::readFile(path).value_or(""));
    for (double value = 0; lines >> value;) {
        durations.push_back(value);
    }
    return durations;
}

double medianOf(std::vector<double> values) {
    if (values.empty()) {
        return -1;
    }
    const auto middle = values.begin() + static_cast<long>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

// A directory of the scratch one that belongs to the callers' user.
std::string userDirectory(const CostlyCallersSetup& setup, const std::string& name) {
    const std::string path = setup.dir + "/" + name;
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
    if (::mkdir(path.c_str(), 0755) != 0 || ::chown(path.c_str(), kNobody, kNobody) != 0) {
        return "";
    }
    return path;
}

long shmemKib() {
    std::istringstream lines(testing::readFile("/proc/meminfo").value_or(""));
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("Shmem:")) {
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return -1;
}

// What the daemon's descriptors on the device keep allocated there, in bytes (0: none is).
double heldOnDevice(pid_t daemonPid, dev_t device) {
    double held = 0;
    std::error_code error;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(daemonPid) + "/fd", error)) {
        struct stat st {};
        struct statfs fs {};
        // statfs follows the descriptor's link without opening the file.
        if (::stat(entry.path().c_str(), &st) == 0 && st.st_dev == device &&
            ::statfs(entry.path().c_str(), &fs) == 0) {
            held = std::max(held, static_cast<double>(fs.f_blocks - fs.f_bfree) *
                                      static_cast<double>(fs.f_bsize));
        }
    }
    return held;
}

}  // namespace

double refusalMedian(const CostlyCallersSetup& setup, const std::string& mode, long count,
                     int connections) {
    CallerProcess caller;
    const std::string out = setup.dir + "/refusal.out";
    if (!startCaller(setup.daemonPid, kNobody,
                     {setup.plainCaller, std::string(kSocketPath), std::to_string(connections),
                      kRefused, mode, std::to_string(count)},
                     out, -1, &caller) ||
        !finishCaller(&caller, Seconds(120))) {
        return -1;
    }
    const std::vector<double> durations = readDurations(out);
    return static_cast<int>(durations.size()) == connections ? medianOf(durations) : -1;
}

double pingAmongCallers(const CostlyCallersSetup& setup,
                        const std::vector<std::pair<std::string, long>>& callers, int connections) {
    std::vector<CallerProcess> running(callers.size());
    for (std::size_t i = 0; i < callers.size(); ++i) {
        // Count 0: they connect until they are killed.
        if (!startCaller(setup.daemonPid, kNobody,
                         {setup.plainCaller, std::string(kSocketPath), "0", kRefused,
                          callers[i].first, std::to_string(callers[i].second)},
                         setup.dir + "/around-" + std::to_string(i) + ".out", -1, &running[i])) {
            return -1;
        }
    }
    for (CallerProcess& caller : running) {
        if (!waitForText(&caller, "connected\n", Seconds(60))) {
            std::fprintf(stderr, "quillfen-bench: a costly caller never connected: %s\n",
                         caller.errText.c_str());
            return -1;
        }
    }
    const auto durations = runClient(setup.daemonPid, setup.genuineClient, std::string(kSocketPath),
                                     connections, "PING", kPong, setup.dir + "/genuine.out");
    return durations ? medianOf(*durations) : -1;
}

LeaseTrapFigures leaseTrap(const CostlyCallersSetup& setup) {
    LeaseTrapFigures figures;
    const std::string own = userDirectory(setup, "trap-user");
    CallerProcess trap;
    const std::string out = setup.dir + "/trap.out";
    if (own.empty() ||
        !startCaller(setup.daemonPid, kNobody,
                     {setup.protectedCaller, std::string(kSocketPath), "1", kRefused, "lease",
                      own + "/leased"},
                     out, -1, &trap) ||
        !waitForText(&trap, "connected\n", Seconds(30))) {
        std::fprintf(stderr, "quillfen-bench: the lease trap was not set: %s\n",
                     trap.errText.c_str());
        return figures;
    }
    // Queued behind the trap: its wait is the time the trap holds the daemon.
    const auto durations = runClient(setup.daemonPid, setup.genuineClient, std::string(kSocketPath),
                                     1, "PING", kPong, setup.dir + "/genuine.out");
    figures.genuinePing = durations ? durations->front() : -1;
    if (finishCaller(&trap, Seconds(60))) {
        const std::vector<double> trapDurations = readDurations(out);
        figures.trapRefusal = trapDurations.size() == 1 ? trapDurations.front() : -1;
    }
    return figures;
}

PinnedTmpfs pinnedTmpfs(const CostlyCallersSetup& setup, std::uint64_t fillerBytes) {
    PinnedTmpfs figures;
    const std::string mountPoint = userDirectory(setup, "user-tmpfs");
    if (mountPoint.empty()) {
        return figures;
    }
    const long before = shmemKib();
    testing::UserTmpfsFile library = testing::openOnUserTmpfs(
        kNobody, mountPoint, setup.signedLibrary, "libsigned.so", fillerBytes);
    struct stat st {};
    if (!library.file.valid() || ::fstat(library.file.get(), &st) != 0) {
        std::fprintf(stderr, "quillfen-bench: %s\n", library.failure.c_str());
        return figures;
    }
    figures.filler = static_cast<double>(fillerBytes);
    CallerProcess mapper;
    const bool started =
        startCaller(setup.daemonPid, kNobody,
                    {setup.protectedCaller, std::string(kSocketPath), "1", kPong, "inherited"},
                    setup.dir + "/mapper.out", library.file.get(), &mapper);
    // From now on only the mapper, and whatever the daemon keeps, hold the tmpfs.
    library.file.reset();
    figures.served = started && finishCaller(&mapper, Seconds(60));
    // The daemon closes what it holds for a connection a moment after the reply.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    figures.heldBytes = heldOnDevice(setup.daemonPid, st.st_dev);
    while (figures.heldBytes > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        figures.heldBytes = heldOnDevice(setup.daemonPid, st.st_dev);
    }
    const long after = shmemKib();
    figures.shmemDelta =
        before >= 0 && after >= 0 ? static_cast<double>(after - before) * 1024 : -1;
    ::rmdir(mountPoint.c_str());
    return figures;
}

}  // namespace quillfen::bench
