// quillfen-bench: the daemon's costs side by side with their plain baselines, as a
// Markdown table of medians and ratios on stdout. `bench/run` builds it and writes the
// table into docs/performance.md. With --callgrind DIR it instead runs the daemon under
// callgrind for fixed workloads and prints instruction counts per connection and exec; with
// --costly-callers it prints the costly callers' table alone, with --response-path the
// in-process response path and encoder rows alone, with --first-connection the small client's
// first connection and the exec of /bin/true alone; with --step-timing PINGS, in a build with
// QUILLFEN_STEP_TIMING, the cost of each step of a repeated PING, and with --first-step-timing
// COPIES that of a first connection. --soak-report FILE gives the goals bench/soak's figures.
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/constants.h"
#include "costly_callers.h"
#include "exec/capture_file.h"
#include "exec/exec_response.h"
#include "exec/tool_runner.h"
#include "perf_harness.h"
#include "perf_steps.h"
#include "platform/linux/cached_verification.h"
#include "platform/linux/signing/certificates.h"
#include "platform/linux/signing/code_signature.h"
#include "platform/linux/signing/trust_anchors.h"
#include "protocol/request_line.h"
#include "support/daemon_launcher.h"
#include "support/test_files.h"
#include "text/utf8.h"
#include "util/unique_fd.h"

extern char** environ;

namespace quillfen::bench {
namespace {

using testing::binFile;

constexpr char kPongPrefix[] = "PONG uid=";
constexpr char kExecOk[] = "{\"status\":0,";
constexpr char kValgrind[] = "/usr/bin/valgrind";

void emit(std::string& out, const std::string& line) {
    out += line + "\n";
}

double median(std::vector<double> values) {
    if (values.empty()) {
        return -1;
    }
    const auto middle = values.begin() + static_cast<long>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

// Runs measure count times after warmUp untimed runs; the median in nanoseconds, or -1
// when a run failed (a negative sample).
double medianOf(int count, int warmUp, const std::function<double()>& measure) {
    for (int i = 0; i < warmUp; ++i) {
        if (measure() < 0) {
            return -1;
        }
    }
    std::vector<double> samples;
    for (int i = 0; i < count; ++i) {
        const double sample = measure();
        if (sample < 0) {
            return -1;
        }
        samples.push_back(sample);
    }
    return median(samples);
}

std::string formatDuration(double ns) {
    if (ns < 0) {
        return "n/a";
    }
    char text[32];
    if (ns < 1e6) {
        std::snprintf(text, sizeof(text), "%.1f µs", ns / 1e3);
    } else {
        std::snprintf(text, sizeof(text), "%.2f ms", ns / 1e6);
    }
    return text;
}

std::string formatTimes(double ratio) {
    if (ratio <= 0) {
        return "n/a";
    }
    char text[32];
    std::snprintf(text, sizeof(text), "%.2f×", ratio);
    return text;
}

std::string formatRatio(double a, double b) {
    return a < 0 || b <= 0 ? "n/a" : formatTimes(a / b);
}

std::string formatNumber(double value, const char* format) {
    char text[32];
    std::snprintf(text, sizeof(text), format, value);
    return text;
}

std::string formatMib(double bytes) {
    return formatNumber(bytes / (1 << 20), "%.2f MiB");
}

std::string formatRate(double bytes, double ns) {
    if (ns <= 0) {
        return "n/a";
    }
    return formatNumber(bytes / ns, "%.2f GB/s");
}

std::string verdict(bool met) {
    return met ? "met" : "**not met**";
}

std::uint64_t fileSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// The signed length of a signed file, as the daemon computes it from the trailer.
std::uint64_t signedLengthOf(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    platform::SignatureLayout layout;
    if (!fd.valid() || platform::locateSignature(fd.get(), fileSize(path), &layout).status != 0) {
        return 0;
    }
    return layout.signedLength;
}

// The daemon's own hashing of the signed bytes (1 MiB preads, OpenSSL EVP SHA-256),
// with the file opened afresh each time as the daemon opens /proc/<pid>/exe.
double hashAlone(const std::string& path, std::uint64_t signedLength) {
    const std::int64_t start = nowNanoseconds();
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    platform::Sha256Digest digest{};
    if (!fd.valid() || !platform::hashSignedBytes(fd.get(), signedLength, &digest)) {
        return -1;
    }
    return static_cast<double>(nowNanoseconds() - start);
}

// The daemon's whole signature verification of the file (CMS, chain, leaf, record, hash),
// in-process: what a connection costs beyond the socket and the /proc reads.
double verifyAlone(const std::string& path, X509_STORE* anchors) {
    const std::int64_t start = nowNanoseconds();
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid() || platform::verifyCodeSignature(fd.get(), anchors).status != 0) {
        return -1;
    }
    return static_cast<double>(nowNanoseconds() - start);
}

std::string execLine(const std::string& path, const std::string& arg) {
    std::string line = "{\"path\":\"" + path + "\"";
    if (!arg.empty()) {
        line += ",\"args\":[\"" + arg + "\"]";
    }
    return line + "}";
}

// The byte-moving harness of the response path: a reader thread on the other end of a
// socket pair takes a length header, then that many bytes, and acknowledges with one byte.
struct Drain {
    int writer = -1;
    int reader = -1;
    std::thread thread;
};

bool readFull(int fd, char* buffer, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::read(fd, buffer, size);
        if (n <= 0) {
            return false;
        }
        buffer += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool writeFull(int fd, const char* bytes, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n <= 0) {
            return false;
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void startDrain(Drain* drain) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        return;
    }
    drain->writer = pair[0];
    drain->reader = pair[1];
    drain->thread = std::thread([fd = pair[1]] {
        std::vector<char> buffer(1 << 16);
        for (;;) {
            std::uint64_t length = 0;
            if (!readFull(fd, reinterpret_cast<char*>(&length), sizeof(length))) {
                return;
            }
            while (length > 0) {
                const ssize_t n =
                    ::read(fd, buffer.data(), std::min<std::uint64_t>(length, buffer.size()));
                if (n <= 0) {
                    return;
                }
                length -= static_cast<std::uint64_t>(n);
            }
            const char ack = 1;
            if (!writeFull(fd, &ack, 1)) {
                return;
            }
        }
    });
}

void stopDrain(Drain* drain) {
    ::shutdown(drain->writer, SHUT_RDWR);
    drain->thread.join();
    ::close(drain->writer);
    ::close(drain->reader);
}

bool announce(const Drain& drain, std::uint64_t length) {
    return writeFull(drain.writer, reinterpret_cast<const char*>(&length), sizeof(length));
}

bool awaitAck(const Drain& drain) {
    char ack = 0;
    return readFull(drain.writer, &ack, 1);
}

// Raw: the two capture files' bytes, read in 16 KiB chunks, written to the socket as they
// come, then the line feed.
double rawReadAndSend(const Drain& drain, int outFd, int errFd, std::uint64_t total) {
    std::vector<char> chunk(16384);
    const std::int64_t start = nowNanoseconds();
    if (!announce(drain, total + 1)) {
        return -1;
    }
    for (int fd : {outFd, errFd}) {
        ::lseek(fd, 0, SEEK_SET);
        for (;;) {
            const ssize_t n = ::read(fd, chunk.data(), chunk.size());
            if (n <= 0) {
                break;
            }
            if (!writeFull(drain.writer, chunk.data(), static_cast<std::size_t>(n))) {
                return -1;
            }
        }
    }
    if (!writeFull(drain.writer, "\n", 1) || !awaitAck(drain)) {
        return -1;
    }
    return static_cast<double>(nowNanoseconds() - start);
}

// The daemon's own response path after the tool ended: read back and decode both files,
// encode the response, send it as the reply line.
double daemonResponsePath(const Drain& drain, int outFd, int errFd) {
    const std::int64_t start = nowNanoseconds();
    ToolResult result;
    result.status = 0;
    result.stdout = readOutputFile(outFd);
    result.stderr = readOutputFile(errFd);
    const std::string response = makeExecResponse(result);
    if (!announce(drain, response.size() + 1)) {
        return -1;
    }
    sendResponse(drain.writer, response, kWriteTimeoutSeconds);
    if (!awaitAck(drain)) {
        return -1;
    }
    return static_cast<double>(nowNanoseconds() - start);
}

// What every table measures against: the daemon, a plain server beside it, a signed
// small client and the scratch directory.
struct Harness {
    testing::TempDir work;
    std::optional<testing::Launch> launch;
    pid_t daemonPid = -1;
    PlainServer plain;
    std::string smallClient;  // signed copy of quillfen-bench-client
    std::string scratch;      // the looping client's output
};

// Starts the daemon (its log in a file: thousands of exec lines must never block it) and
// the plain server; false with the reason on stderr.
bool startHarness(Harness* harness) {
    harness->launch.emplace(testing::launchDaemon({.logFile = harness->work.file("daemon.log")}));
    if (!harness->launch->failure.empty()) {
        std::fprintf(stderr, "quillfen-bench: %s\n", harness->launch->failure.c_str());
        return false;
    }
    harness->daemonPid = harness->launch->daemon.pid;
    harness->scratch = harness->work.file("client.out");
    if (!startPlainServer(harness->work.file("plain.sock"), &harness->plain)) {
        std::fprintf(stderr, "quillfen-bench: the plain server did not start\n");
        return false;
    }
    return true;
}

// Signed and installed as the client is, so that the daemon judges it as a real client.
bool installInto(const std::string& binary, const std::string& path) {
    if (const std::optional<std::string> failure =
            testing::installProtectedCopy(binFile(binary), path)) {
        std::fprintf(stderr, "quillfen-bench: %s\n", failure->c_str());
        return false;
    }
    return true;
}

// Median duration of count connections of one client process sending line, after a few
// untimed ones; -1 when a run failed.
double loopMedian(const Harness& harness, const std::string& client, const std::string& socket,
                  int count, int warmUp, const std::string& line, const std::string& expected) {
    if (!runClient(harness.daemonPid, client, socket, warmUp, line, expected, harness.scratch)) {
        return -1;
    }
    const auto durations =
        runClient(harness.daemonPid, client, socket, count, line, expected, harness.scratch);
    return durations ? median(*durations) : -1;
}

// The plain server's and the daemon's PING loops of one client, in alternating rounds: a host
// whose speed drifts during the run moves both sides of a round alike, where two long loops
// one after the other each caught a different moment of it. The medians of all durations of
// each side, and the median of the rounds' own ratios (each daemon loop against the plain
// loop right before it). Each round's loop is a new client process, its first connections
// untimed.
struct LoopPair {
    double plain = -1;
    double daemon = -1;
    double ratio = -1;
};

LoopPair interleavedLoops(const Harness& harness, const std::string& client, int plainCount,
                          int daemonCount) {
    constexpr int kRounds = 10;
    constexpr int kUntimed = 2;
    std::vector<double> plain;
    std::vector<double> daemon;
    std::vector<double> ratios;
    for (int round = 0; round < kRounds; ++round) {
        double medians[2] = {-1, -1};
        for (const auto& [socket, count, into, roundMedian] :
             {std::tuple{harness.plain.socketPath, plainCount, &plain, &medians[0]},
              std::tuple{std::string(kSocketPath), daemonCount, &daemon, &medians[1]}}) {
            const int perRound = std::max(count / kRounds, 1);
            const auto durations = runClient(harness.daemonPid, client, socket, perRound + kUntimed,
                                             "PING", kPongPrefix, harness.scratch);
            if (!durations || durations->size() <= kUntimed) {
                return {};
            }
            const std::vector<double> timed(durations->begin() + kUntimed, durations->end());
            into->insert(into->end(), timed.begin(), timed.end());
            *roundMedian = median(timed);
        }
        ratios.push_back(medians[1] / medians[0]);
    }
    return {median(plain), median(daemon), median(ratios)};
}

// Median duration of an exec request from the small client through the daemon.
double execMedian(const Harness& harness, const std::string& path, const std::string& arg,
                  int count) {
    return loopMedian(harness, harness.smallClient, std::string(kSocketPath), count,
                      std::max(2, count / 50), execLine(path, arg), kExecOk);
}

// The daemon's own runTool, in-process: spawn, wait, read back both capture files.
double runToolOnce(const std::string& path, const std::vector<std::string>& args) {
    const std::int64_t start = nowNanoseconds();
    const ToolResult result = runTool(path, args, kDefaultToolTimeout);
    const std::int64_t end = nowNanoseconds();
    return result.status == 0 ? static_cast<double>(end - start) : -1;
}

// posix_spawn + waitpid of argv with the driver's own environment and /dev/null streams.
double spawnPlain(const std::vector<std::string>& words) {
    std::vector<std::string> copy = words;
    std::vector<char*> argv = testing::argvOf(copy);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const std::int64_t start = nowNanoseconds();
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    int status = 0;
    if (spawned == 0) {
        ::waitpid(pid, &status, 0);
    }
    const std::int64_t end = nowNanoseconds();
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return -1;
    }
    return static_cast<double>(end - start);
}

// --- PING round trip -------------------------------------------------------------------

// What a small client's first connection may cost beyond hashing its executable.
constexpr double kFirstAllowanceNs = 0.5e6;

struct ClientSize {
    std::string label;
    std::string binary;  // the unsigned build in bin/
    int repeated;        // connections in the repeated loop
    int fresh;           // freshly signed copies for the first connection
};

struct PingRow {
    std::string label;
    std::uint64_t size = 0;
    std::uint64_t signedLength = 0;
    int repeated = 0;
    // plain, repeatedMedian and callerCheck with both ends on one CPU; the two others of
    // the same loops under the scheduler's own placement.
    double plain = -1, repeatedMedian = -1, first = -1, hash = -1, verify = -1;
    double callerCheck = -1;
    double plainScheduler = -1, repeatedScheduler = -1;
    double ratio = -1, ratioScheduler = -1;  // the rounds' median ratios, daemon to plain
    double plainFirst = -1;  // a new process's first round trip with the plain server
};

struct PingTable {
    int cpu = -1;  // the one CPU of the like-for-like loops
    std::vector<PingRow> rows;
};

// Pins the driver's thread (and so the looping clients it forks), the daemon and the
// plain server to cpu: a round trip then never waits for another CPU to wake up.
bool pinPingSides(const Harness& harness, int cpu, SavedMasks* saved) {
    bool pinned = pinThreads(0, cpu, saved);
    pinned = pinThreads(harness.daemonPid, cpu, saved) && pinned;
    pinned = pinThreads(harness.plain.pid, cpu, saved) && pinned;
    if (!pinned) {
        std::fprintf(stderr, "quillfen-bench: could not pin the PING loops to CPU %d\n", cpu);
    }
    return pinned;
}

// The CPU whose plain round trip is the quickest in a short probe of every allowed CPU: on
// a shared host some CPUs are busier than others, and both sides of the comparison then run
// on the one chosen. The highest allowed CPU when no probe ran.
int quietestCpu(const Harness& harness, const std::string& client) {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    int best = -1;
    double bestMedian = -1;
    if (::sched_getaffinity(0, sizeof(mask), &mask) == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (!CPU_ISSET(cpu, &mask)) {
                continue;
            }
            SavedMasks saved;
            double probe = -1;
            if (pinPingSides(harness, cpu, &saved)) {
                probe = loopMedian(harness, client, harness.plain.socketPath, 300, 10, "PING",
                                   kPongPrefix);
            }
            restoreMasks(&saved);
            if (probe >= 0 && (best < 0 || probe < bestMedian)) {
                best = cpu;
                bestMedian = probe;
            }
        }
    }
    return best >= 0 ? best : highestAllowedCpu();
}

// The caller check alone, as the daemon runs it on each connection, inside a server of
// the driver, pinned to cpu (its client is pinned by the caller).
double callerCheckMedian(const Harness& harness, const std::string& client, int count, int cpu) {
    const std::string durationsPath = harness.work.file("checks.txt");
    PlainServer checking;
    SavedMasks unused;
    if (!startCheckingServer(harness.work.file("checking.sock"), durationsPath, &checking) ||
        !pinThreads(checking.pid, cpu, &unused) ||
        loopMedian(harness, client, checking.socketPath, count, std::max(2, count / 100), "PING",
                   kPongPrefix) < 0) {
        return -1;
    }
    std::vector<double> checks;
    std::istringstream lines(testing::readFile(durationsPath).value_or(""));
    for (double value = 0; lines >> value;) {
        checks.push_back(value);
    }
    return median(checks);
}

// First connections: the medians over freshly signed copies, one connection each to the
// daemon, and, alternating with them, one of another process of the same copy to the plain
// server: what the first round trip of a new process costs any server on this host.
struct FirstConnections {
    double daemon = -1;
    double plain = -1;
};

FirstConnections firstConnectionMedians(const Harness& harness, const ClientSize& size) {
    std::vector<double> daemon;
    std::vector<double> plain;
    for (int i = 0; i < size.fresh; ++i) {
        const std::string freshPath = harness.work.file("fresh-" + std::to_string(i));
        if (!installInto(size.binary, freshPath)) {
            return {};
        }
        const auto first = runClient(harness.daemonPid, freshPath, std::string(kSocketPath), 1,
                                     "PING", kPongPrefix, harness.scratch);
        const auto plainFirst = runClient(harness.daemonPid, freshPath, harness.plain.socketPath, 1,
                                          "PING", kPongPrefix, harness.scratch);
        ::unlink(freshPath.c_str());
        if (!first || !plainFirst) {
            return {};
        }
        daemon.push_back(first->front());
        plain.push_back(plainFirst->front());
    }
    return {median(daemon), median(plain)};
}

// PING per client size: repeated connections of one process, against the plain server
// and the daemon, first with all of them on one CPU, then where the scheduler puts them;
// first connections of freshly signed copies; hashing and verification. Every mask is
// as the driver found it again afterwards. The small client's signed copy is kept for
// the exec tables. Nothing when a run failed.
std::optional<PingTable> measurePingTable(Harness& harness) {
    const std::vector<ClientSize> sizes = {
        {"small", "quillfen-bench-client", 2000, 51},
        {"1 MiB", "quillfen-bench-client-1m", 2000, 25},
        {"16 MiB", "quillfen-bench-client-16m", 2000, 15},
        {"64 MiB", "quillfen-bench-client-64m", 2000, 7},
        {"128 MiB", "quillfen-bench-client-128m", 2000, 7},
    };
    const platform::X509StorePtr anchors =
        platform::makeTrustAnchorStore(platform::embeddedTrustAnchorsPem());
    PingTable table;
    for (const ClientSize& size : sizes) {
        PingRow row;
        row.label = size.label;
        row.repeated = size.repeated;
        const std::string signedPath = harness.work.file(size.binary);
        if (!installInto(size.binary, signedPath)) {
            return std::nullopt;
        }
        if (harness.smallClient.empty()) {
            harness.smallClient = signedPath;
        }
        row.size = fileSize(signedPath);
        row.signedLength = signedLengthOf(signedPath);
        if (table.cpu < 0) {
            table.cpu = quietestCpu(harness, signedPath);
        }
        SavedMasks saved;
        LoopPair pinned;
        if (pinPingSides(harness, table.cpu, &saved)) {
            pinned = interleavedLoops(harness, signedPath, 2000, size.repeated);
            row.callerCheck =
                callerCheckMedian(harness, signedPath, std::min(size.repeated, 500), table.cpu);
        }
        restoreMasks(&saved);
        row.plain = pinned.plain;
        row.repeatedMedian = pinned.daemon;
        row.ratio = pinned.ratio;
        if (row.plain < 0 || row.callerCheck < 0 || row.repeatedMedian < 0) {
            return std::nullopt;
        }
        const LoopPair placed = interleavedLoops(harness, signedPath, 2000, size.repeated);
        row.plainScheduler = placed.plain;
        row.repeatedScheduler = placed.daemon;
        row.ratioScheduler = placed.ratio;
        const FirstConnections firsts = firstConnectionMedians(harness, size);
        row.first = firsts.daemon;
        row.plainFirst = firsts.plain;
        if (row.first < 0) {
            return std::nullopt;
        }
        row.hash = medianOf(std::max(9, size.fresh), 2,
                            [&] { return hashAlone(signedPath, row.signedLength); });
        row.verify = medianOf(std::max(9, size.fresh), 2,
                              [&] { return verifyAlone(signedPath, anchors.get()); });
        table.rows.push_back(row);
        std::fprintf(stderr, "quillfen-bench: PING %s done\n", size.label.c_str());
    }
    return table;
}

void emitPingTable(const PingTable& table, std::string& out) {
    const std::string cpu = "CPU " + std::to_string(table.cpu);
    emit(out, "### PING round trip, caller check included (medians)");
    emit(out, "");
    emit(out,
         "| Client | Executable | Plain socket, one CPU | PING, repeated, one CPU (n) | Ratio "
         "(goal ≤ 5×) | Plain, scheduler's placement | PING, repeated, scheduler's placement | "
         "Ratio | PING, first connection | Plain socket, first connection | Hashing alone | "
         "Ratio (goal ≤ 1.3×) | SHA-256 | Caller check in-process, one CPU | Signature check "
         "alone |");
    emit(out, "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|");
    for (const PingRow& row : table.rows) {
        emit(out, "| " + row.label + " | " + formatMib(static_cast<double>(row.size)) + " | " +
                      formatDuration(row.plain) + " | " + formatDuration(row.repeatedMedian) +
                      " (" + std::to_string(row.repeated) + ") | " + formatTimes(row.ratio) +
                      " | " + formatDuration(row.plainScheduler) + " | " +
                      formatDuration(row.repeatedScheduler) + " | " +
                      formatTimes(row.ratioScheduler) + " | " + formatDuration(row.first) + " | " +
                      formatDuration(row.plainFirst) + " | " + formatDuration(row.hash) + " | " +
                      formatRatio(row.first, row.hash) + " | " +
                      formatRate(static_cast<double>(row.signedLength), row.hash) + " | " +
                      formatDuration(row.callerCheck) + " | " + formatDuration(row.verify) + " |");
    }
    emit(out, "");
    emit(
        out,
        "Plain socket: the same client binary against a trivial server in the same harness "
        "(one line in, one line out, one connection at a time), 2000 connections. Each pair "
        "of loops, the plain server's and the daemon's, runs in ten alternating rounds (each "
        "round's loop a new client process, its first two connections untimed): the columns "
        "of durations are the medians of all a side's connections, and each ratio is the "
        "median of the rounds' own ratios, each daemon loop against the plain loop right "
        "before it, so that a host whose speed drifts during the run moves both sides of a "
        "ratio alike. One CPU: "
        "the looping client, the server it talks to (the plain server, the daemon, or the "
        "checking server below) and the driver are all pinned to " +
            cpu +
            " (`sched_setaffinity`; every mask is put back right after), the CPU whose plain "
            "round trip was the quickest in a short probe of every allowed CPU, since on a "
            "shared host some are busier than others. Why: a round trip "
            "whose two sides sit on different CPUs also pays the host's cross-CPU wake-up, "
            "tens of µs on this VM whose idle vCPUs halt at once, more than the plain server's "
            "whole round trip; whichever server happens not to share its client's CPU pays "
            "it, and the scheduler co-locates the plain server with its client in some runs "
            "and not in others, which moved the unpinned ratio by several times between runs "
            "for reasons outside the daemon. One CPU for both sides is the like-for-like "
            "comparison, and the goal of 5× is judged on it. The same loops under the "
            "scheduler's own placement (the masks as the driver found them), measured right "
            "after, are shown beside it: their ratio includes the wake-up wherever one server "
            "was placed apart from its client and the other was not. First connection: the "
            "median over freshly signed copies (new inode each, page cache warm), one "
            "connection each, under the scheduler's placement; beside it, alternating with "
            "them, another process of each copy against the plain server: what a new process's "
            "first round trip costs any server on this host. Hashing alone: SHA-256 of the "
            "signed bytes in-process with the daemon's code (1 MiB `pread`s, OpenSSL EVP), "
            "under the scheduler's placement. Caller check in-process: the daemon's "
            "`isAuthorizedClient` timed inside a server of the driver on the same connections, "
            "client and server on " +
            cpu +
            ", with the daemon's caches (peer token, `/proc` reads, signature, requirement, loaded "
            "code). Signature check alone: the daemon's `verifyCodeSignature` in-process without "
            "caches (CMS signature, chain to the anchor, leaf usage, record, hash), without the "
            "socket and the `/proc` reads: what a new client costs.");
    emit(out, "");
}

// --- Exec of /bin/true -------------------------------------------------------------------

struct ExecTable {
    double throughDaemon = -1;
    double runToolAlone = -1;
    double ratio = -1;  // the median of the rounds' own ratios
    bool haveSudo = false;
    double sudo = -1;
};

ExecTable measureExecTable(const Harness& harness) {
    ExecTable table;
    // In alternating rounds, as the PING loops are: the daemon's loop (a new client process
    // each round, its first requests untimed) against runTool right after it.
    constexpr int kRounds = 10;
    constexpr int kPerRound = 100;
    constexpr int kUntimed = 2;
    std::vector<double> daemon;
    std::vector<double> alone;
    std::vector<double> ratios;
    for (int round = 0; round < kRounds; ++round) {
        const auto durations =
            runClient(harness.daemonPid, harness.smallClient, std::string(kSocketPath),
                      kPerRound + kUntimed, execLine("/bin/true", ""), kExecOk, harness.scratch);
        std::vector<double> roundAlone;
        for (int i = 0; i < kUntimed + kPerRound; ++i) {
            const double sample = runToolOnce("/bin/true", {});
            if (sample <= 0) {
                return table;
            }
            if (i >= kUntimed) {
                roundAlone.push_back(sample);
            }
        }
        if (!durations || durations->size() <= kUntimed) {
            return table;
        }
        const std::vector<double> timed(durations->begin() + kUntimed, durations->end());
        daemon.insert(daemon.end(), timed.begin(), timed.end());
        alone.insert(alone.end(), roundAlone.begin(), roundAlone.end());
        ratios.push_back(median(timed) / median(roundAlone));
    }
    table.throughDaemon = median(daemon);
    table.runToolAlone = median(alone);
    table.ratio = median(ratios);
    table.haveSudo = ::access("/usr/bin/sudo", X_OK) == 0 &&
                     spawnPlain({"/usr/bin/sudo", "-n", "/bin/true"}) >= 0;
    if (table.haveSudo) {
        table.sudo = medianOf(300, 5, [] {
            return spawnPlain({"/usr/bin/sudo", "-n", "/bin/true"});
        });
    }
    std::fprintf(stderr, "quillfen-bench: exec /bin/true done\n");
    return table;
}

void emitExecTable(const ExecTable& table, std::string& out) {
    emit(out, "### Exec of `/bin/true` (medians)");
    emit(out, "");
    emit(out,
         "| Through the daemon (1000) | `runTool` in-process: spawn and wait (1000) | Ratio "
         "(goal ≤ 1.5×) | `sudo -n /bin/true` (300) | Daemon / sudo (goal < 1×) |");
    emit(out, "|---|---|---|---|---|");
    emit(out,
         "| " + formatDuration(table.throughDaemon) + " | " + formatDuration(table.runToolAlone) +
             " | " + formatTimes(table.ratio) + " | " +
             (table.haveSudo ? formatDuration(table.sudo) : std::string("skipped (no sudo)")) +
             " | " +
             (table.haveSudo ? formatRatio(table.throughDaemon, table.sudo) : std::string("n/a")) +
             " |");
    emit(out, "");
    emit(out,
         "Through the daemon: one connection per run from a signed client, caller check "
         "included. In-process: the daemon's own `runTool` (two unlinked temporary files made "
         "per run, stdin from `/dev/null`, descriptors from 3 closed, PATH only, the files "
         "read back). The two run in ten alternating rounds of 100 (each round's client a new "
         "process, its first two requests untimed); the ratio is the median of the rounds' own "
         "ratios.");
    emit(out, "");
}

// --- Output of 1 MiB per stream, and the daemon's memory --------------------------------

struct MemoryTable {
    long idleRssKib = -1;
    long idleHwmKib = -1;
    long afterPingRssKib = -1;
    bool peakReset = false;
    long peakHwmKib = -1;
    long afterBigRssKib = -1;
    std::size_t responseSize = 0;
};

// makeExecResponse on one kind of text, 1 MiB in each stream.
struct EncodeRow {
    std::string label;
    double ns = -1;
    std::size_t responseSize = 0;
};

struct OutputTable {
    double execBig = -1, execNone = -1, directBig = -1, directNone = -1;
    double rawPath = -1, responsePath = -1;
    double responseRatio = -1;  // the median of the alternating pairs' own ratios
    double encode = -1, decode = -1, copy = -1;
    // The writer's text, then text with little to escape, then every byte escaped.
    std::vector<EncodeRow> encodeRows;
    std::size_t responseSize = 0;
    std::uint64_t outputBytes = 2u << 20;
};

// A capture file holding these bytes, as the tool would have left it; -1 on failure.
int captureFileWith(const std::string& bytes) {
    UniqueFd fd(makeAnonymousTempFile());
    if (!fd.valid() || testing::writeAll(fd.get(), bytes) != 0) {
        return -1;
    }
    return fd.release();
}

// Text of the writer's kind with only a line feed to escape every fifty-odd bytes, as most
// tools' output has: its line's tabs become spaces and it quotes nothing.
std::string withLittleToEscape(std::string text) {
    for (char& c : text) {
        if (c == '\t' || c == '"') {
            c = ' ';
        }
    }
    return text;
}

// The worst case: every byte needs an escape, most of them the six-byte \u00XX.
std::string withEveryByteEscaped(std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        const std::size_t k = i % 34;
        text[i] = k < 32 ? static_cast<char>(k) : k == 32 ? '"' : '\\';
    }
    return text;
}

double encodeMedian(const ToolResult& result, std::size_t* sink) {
    return medianOf(50, 3, [&] {
        const std::int64_t start = nowNanoseconds();
        *sink += makeExecResponse(result).size();
        return static_cast<double>(nowNanoseconds() - start);
    });
}

// Pairs of the response path and the raw copy, measured one after the other.
constexpr int kResponsePairs = 100;

// The response path in-process on the writer's output, against the raw copy of its bytes,
// and makeExecResponse alone on three kinds of text. false when a step failed.
bool measureResponseInProcess(const std::string& writer, OutputTable* table) {
    const ToolResult big = runTool(writer, {"1m"}, kDefaultToolTimeout);
    UniqueFd outFd(captureFileWith(big.stdout));
    UniqueFd errFd(captureFileWith(big.stderr));
    if (big.status != 0 || !outFd.valid() || !errFd.valid()) {
        std::fprintf(stderr, "quillfen-bench: the writer failed\n");
        return false;
    }
    // One of each in turn, so that a host whose speed drifts moves both sides of a pair alike;
    // the ratio is the median of the pairs' own ratios, as the PING table's is of its rounds'.
    constexpr int kWarmUpPairs = 5;
    std::vector<double> raw;
    std::vector<double> path;
    std::vector<double> ratios;
    Drain drain;
    startDrain(&drain);
    for (int i = 0; i < kWarmUpPairs + kResponsePairs; ++i) {
        const double rawSample =
            rawReadAndSend(drain, outFd.get(), errFd.get(), table->outputBytes);
        const double pathSample = daemonResponsePath(drain, outFd.get(), errFd.get());
        if (rawSample <= 0 || pathSample < 0) {
            stopDrain(&drain);
            std::fprintf(stderr, "quillfen-bench: the response path failed\n");
            return false;
        }
        if (i >= kWarmUpPairs) {
            raw.push_back(rawSample);
            path.push_back(pathSample);
            ratios.push_back(pathSample / rawSample);
        }
    }
    stopDrain(&drain);
    table->rawPath = median(raw);
    table->responsePath = median(path);
    table->responseRatio = median(ratios);

    table->responseSize = makeExecResponse(big).size() + 1;
    std::size_t sink = 0;
    table->encode = encodeMedian(big, &sink);
    const ToolResult little{0, withLittleToEscape(big.stdout), withLittleToEscape(big.stderr)};
    const ToolResult worst{0, withEveryByteEscaped(big.stdout.size()),
                           withEveryByteEscaped(big.stderr.size())};
    table->encodeRows = {
        {"the writer's text (a tab or line feed every 12 bytes)", table->encode,
         table->responseSize - 1},
        {"little to escape (a line feed every 50 bytes)", encodeMedian(little, &sink),
         makeExecResponse(little).size()},
        {"every byte escaped (most as `\\u00XX`)", encodeMedian(worst, &sink),
         makeExecResponse(worst).size()},
    };
    table->decode = medianOf(50, 3, [&] {
        const std::int64_t start = nowNanoseconds();
        sink += decodeUtf8Lossy(big.stdout).size() + decodeUtf8Lossy(big.stderr).size();
        return static_cast<double>(nowNanoseconds() - start);
    });
    std::vector<char> copyTarget(table->outputBytes);
    table->copy = medianOf(200, 10, [&] {
        const std::int64_t start = nowNanoseconds();
        std::memcpy(copyTarget.data(), big.stdout.data(), big.stdout.size());
        std::memcpy(copyTarget.data() + big.stdout.size(), big.stderr.data(), big.stderr.size());
        sink += static_cast<unsigned char>(copyTarget[sink % copyTarget.size()]);
        return static_cast<double>(nowNanoseconds() - start);
    });
    // Keeps the timed work from being optimised away.
    return sink != 0;
}

// The writer through the daemon and through runTool, then the response path in-process on
// its output. The daemon's peak resident memory is taken over the 1 MiB execs alone.
std::optional<OutputTable> measureOutputTable(const Harness& harness, MemoryTable* memory) {
    OutputTable table;
    const std::string writer = binFile("quillfen-bench-writer");
    const pid_t daemon = harness.daemonPid;
    memory->peakReset = resetPeakRss(daemon);
    table.execBig = execMedian(harness, writer, "1m", 100);
    memory->peakHwmKib = readStatusKib(daemon, "VmHWM");
    memory->afterBigRssKib = readStatusKib(daemon, "VmRSS");
    table.execNone = execMedian(harness, writer, "none", 300);
    table.directBig = medianOf(100, 5, [&] { return runToolOnce(writer, {"1m"}); });
    table.directNone = medianOf(300, 5, [&] { return runToolOnce(writer, {"none"}); });
    std::fprintf(stderr, "quillfen-bench: exec writer done\n");
    if (!measureResponseInProcess(writer, &table)) {
        return std::nullopt;
    }
    memory->responseSize = table.responseSize;
    return table;
}

double endToEndPath(const OutputTable& table) {
    return (table.execBig - table.execNone) - (table.directBig - table.directNone);
}

// The response path in-process against the raw copy, and the encoder alone.
void emitResponseInProcess(const OutputTable& table, std::string& out) {
    emit(out,
         "| response path in-process: `readOutputFile` ×2, `makeExecResponse`, `sendResponse` "
         "to a socket (" +
             std::to_string(kResponsePairs) + ", alternating with the raw copy) | " +
             formatDuration(table.responsePath) + " |");
    emit(out, "| raw: the same 2 MiB read from the two files and written to a socket (" +
                  std::to_string(kResponsePairs) + ") | " + formatDuration(table.rawPath) + " |");
    emit(out, "| ratio in-process / raw, the median of the pairs' ratios (goal ≤ 3×) | " +
                  formatTimes(table.responseRatio) + " |");
}

void emitEncoderTable(const OutputTable& table, std::string& out) {
    const double bytes = static_cast<double>(table.outputBytes);
    emit(out, "| In-process, 2 MiB of text | Median | Throughput | vs `memcpy` |");
    emit(out, "|---|---|---|---|");
    for (const EncodeRow& row : table.encodeRows) {
        emit(out, "| `makeExecResponse`, " + row.label + " (response " +
                      formatMib(static_cast<double>(row.responseSize)) + ") | " +
                      formatDuration(row.ns) + " | " + formatRate(bytes, row.ns) + " | " +
                      formatRatio(row.ns, table.copy) + " |");
    }
    emit(out, "| `decodeUtf8Lossy` of both streams | " + formatDuration(table.decode) + " | " +
                  formatRate(bytes, table.decode) + " | " + formatRatio(table.decode, table.copy) +
                  " |");
    emit(out, "| `memcpy` of the same bytes | " + formatDuration(table.copy) + " | " +
                  formatRate(bytes, table.copy) + " | 1.00× |");
    emit(out, "");
}

void emitOutputTable(const OutputTable& table, std::string& out) {
    emit(out, "### Output of 1 MiB per stream (medians)");
    emit(out, "");
    emit(out, "| Measurement | Median |");
    emit(out, "|---|---|");
    emit(out, "| exec of the writer, 1 MiB per stream, through the daemon (100) | " +
                  formatDuration(table.execBig) + " |");
    emit(out, "| exec of the writer, nothing written, through the daemon (300) | " +
                  formatDuration(table.execNone) + " |");
    emit(out, "| the writer run by `runTool` in-process, 1 MiB per stream (100) | " +
                  formatDuration(table.directBig) + " |");
    emit(out, "| the writer run by `runTool` in-process, nothing written (300) | " +
                  formatDuration(table.directNone) + " |");
    emit(out,
         "| response path end to end: (daemon 1 MiB − daemon none) − (direct 1 MiB − direct "
         "none) | " +
             formatDuration(endToEndPath(table)) + " |");
    emitResponseInProcess(table, out);
    emit(out,
         "| ratio end to end / raw | " + formatRatio(endToEndPath(table), table.rawPath) + " |");
    emit(out, "");
    emitEncoderTable(table, out);
}

double mib(long kib) {
    return static_cast<double>(kib) / 1024.0;
}

void emitMemoryTable(const MemoryTable& memory, std::string& out) {
    const double responseMib = static_cast<double>(memory.responseSize) / (1 << 20);
    const double idleMib = mib(memory.idleRssKib);
    const double peakMib = mib(memory.peakHwmKib);
    emit(out, "### Resident memory of the daemon");
    emit(out, "");
    emit(out,
         "| Idle after start (VmRSS) | After the PING runs (VmRSS) | Peak during the 1 MiB "
         "execs (VmHWM) | After them (VmRSS) | Peak − idle | Response size |");
    emit(out, "|---|---|---|---|---|---|");
    emit(out, "| " + formatNumber(idleMib, "%.2f MiB") + " | " +
                  formatNumber(mib(memory.afterPingRssKib), "%.2f MiB") + " | " +
                  formatNumber(peakMib, "%.2f MiB") + (memory.peakReset ? "" : " (not reset)") +
                  " | " + formatNumber(mib(memory.afterBigRssKib), "%.2f MiB") + " | " +
                  formatNumber(peakMib - idleMib, "%.2f MiB") + " | " +
                  formatNumber(responseMib, "%.2f MiB") + " |");
    emit(out, "");
    emit(out, "VmHWM at start was " + formatNumber(mib(memory.idleHwmKib), "%.2f MiB") +
                  "; it was reset (`clear_refs` 5) just before the 1 MiB execs.");
    emit(out, "");
}

// --- Costly callers ----------------------------------------------------------------------

struct CostlyTable {
    double threads = -1, descriptors = -1, mappings = -1;  // refusal, connect to reply
    double pingAlone = -1, pingAround = -1;
    LeaseTrapFigures lease;
    PinnedTmpfs tmpfs;
};

constexpr long kCostlyThreads = 20000;
constexpr long kCostlyDescriptors = 4000;
constexpr long kCostlyMappings = 4000;
// Two of each kind around the genuine client; the thread callers smaller, so that the two
// fit together under a pid_max of 32,768, the kernel's default.
constexpr long kAroundThreads = 10000;
constexpr int kRefusals = 9;
constexpr int kAroundPings = 500;
constexpr std::uint64_t kTmpfsFiller = std::uint64_t{512} << 20;

// Callers that cost the daemon the most to judge, each run as uid 65534: refused ones (a
// signed copy not installed as the client is), the genuine client among them, a lease
// trap installed as the client is, and a user's tmpfs handed to the genuine client.
std::optional<CostlyTable> measureCostlyTable(Harness& harness) {
    CostlyCallersSetup setup;
    setup.daemonPid = harness.daemonPid;
    setup.dir = harness.work.file("costly");
    setup.plainCaller = setup.dir + "/plain-caller";
    setup.protectedCaller = setup.dir + "/protected-caller";
    setup.genuineClient = harness.smallClient;
    setup.signedLibrary = setup.dir + "/libsigned.so";
    // The callers' user must reach what it runs.
    if (::chmod(harness.work.path().c_str(), 0755) != 0 || ::mkdir(setup.dir.c_str(), 0755) != 0 ||
        setup.genuineClient.empty()) {
        return std::nullopt;
    }
    for (const auto& [target, failure] :
         {std::pair{setup.plainCaller,
                    testing::signCopy(binFile("quillfen-bench-costly-caller"), setup.plainCaller)},
          std::pair{setup.protectedCaller,
                    testing::installProtectedCopy(binFile("quillfen-bench-costly-caller"),
                                                  setup.protectedCaller)},
          std::pair{setup.signedLibrary,
                    testing::signCopy(binFile("quillfen-bench-client"), setup.signedLibrary)}}) {
        if (failure) {
            std::fprintf(stderr, "quillfen-bench: %s: %s\n", target.c_str(), failure->c_str());
            return std::nullopt;
        }
    }
    CostlyTable table;
    table.threads = refusalMedian(setup, "threads", kCostlyThreads, kRefusals);
    table.descriptors = refusalMedian(setup, "descriptors", kCostlyDescriptors, kRefusals);
    table.mappings = refusalMedian(setup, "mappings", kCostlyMappings, kRefusals);
    table.pingAlone = loopMedian(harness, setup.genuineClient, std::string(kSocketPath),
                                 kAroundPings, 10, "PING", kPongPrefix);
    table.pingAround = pingAmongCallers(setup,
                                        {{"threads", kAroundThreads},
                                         {"threads", kAroundThreads},
                                         {"descriptors", kCostlyDescriptors},
                                         {"descriptors", kCostlyDescriptors},
                                         {"mappings", kCostlyMappings},
                                         {"mappings", kCostlyMappings}},
                                        kAroundPings);
    table.lease = leaseTrap(setup);
    table.tmpfs = pinnedTmpfs(setup, kTmpfsFiller);
    std::fprintf(stderr, "quillfen-bench: costly callers done\n");
    return table;
}

// 20000 as "20,000".
std::string withThousands(long value) {
    const std::string digits = std::to_string(value);
    std::string text;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) {
            text += ',';
        }
        text += digits[i];
    }
    return text;
}

void emitCostlyTable(const CostlyTable& table, std::string& out) {
    const auto refusal = [&](const std::string& label, double ns) {
        emit(out, "| refused: " + label + " (" + std::to_string(kRefusals) + ") | " +
                      formatDuration(ns) + " | well under 1 ms | " + verdict(ns >= 0 && ns < 1e6) +
                      " |");
    };
    emit(out, "### Costly callers (medians)");
    emit(out, "");
    emit(out,
         "Each caller runs as uid 65534. A refused one is a signed copy that is not installed "
         "as the client is (no set-group-ID), timed from connect to its `ERROR unauthorized` "
         "reply. The genuine client is the small one, installed as the client is.");
    emit(out, "");
    emit(out, "| Caller | Figure | Goal | |");
    emit(out, "|---|---|---|---|");
    refusal(withThousands(kCostlyThreads) + " threads", table.threads);
    refusal(withThousands(kCostlyDescriptors) + " descriptors", table.descriptors);
    refusal(withThousands(kCostlyMappings) + " mapped system files", table.mappings);
    emit(out, "| PING of the genuine client, alone (" + std::to_string(kAroundPings) + ") | " +
                  formatDuration(table.pingAlone) + " | | |");
    emit(out, "| PING of the genuine client, six costly callers connecting around it (two of " +
                  withThousands(kAroundThreads) + " threads, two of each other kind) (" +
                  std::to_string(kAroundPings) + ") | " + formatDuration(table.pingAround) +
                  " | | |");
    emit(out,
         "| PING sent while a lease-trap caller is judged (44.5 s while the daemon's opens "
         "waited on leases) | " +
             formatDuration(table.lease.genuinePing) +
             " | well under the 45 s lease-break time | " +
             verdict(table.lease.genuinePing >= 0 && table.lease.genuinePing < 1e9) + " |");
    emit(out, "| the lease-trap caller's own refusal | " + formatDuration(table.lease.trapRefusal) +
                  " | | |");
    const bool tmpfsMeasured = table.tmpfs.served && table.tmpfs.heldBytes >= 0;
    emit(out, "| " + formatMib(table.tmpfs.filler) +
                  " on a user's tmpfs, its library mapped by the genuine client: still allocated "
                  "once the user's processes ended (before: all of it) | " +
                  (tmpfsMeasured ? formatMib(table.tmpfs.heldBytes) : std::string("n/a")) +
                  " (Shmem change " + formatMib(table.tmpfs.shmemDelta) + ") | 0 | " +
                  verdict(tmpfsMeasured && table.tmpfs.heldBytes == 0) + " |");
    emit(out, "");
}

// The costly callers' table alone, with a client of its own: `--costly-callers`.
int runCostlyCallers() {
    Harness harness;
    if (harness.work.path().empty() || !startHarness(&harness)) {
        return 1;
    }
    harness.smallClient = harness.work.file("quillfen-bench-client");
    if (!installInto("quillfen-bench-client", harness.smallClient)) {
        return 1;
    }
    const std::optional<CostlyTable> costly = measureCostlyTable(harness);
    if (!costly) {
        return 1;
    }
    std::string out;
    emitCostlyTable(*costly, out);
    std::fputs(out.c_str(), stdout);
    return 0;
}

// --- Goals -------------------------------------------------------------------------------

// What bench/soak printed, as far as the goals need it; ran is false without its report.
struct SoakFigures {
    bool ran = false;
    bool passed = false;
    long connections = -1;
    double seconds = -1;
    int descriptorsStart = -1, descriptorsEnd = -1;
    bool descriptorsFlat = false;
    long rssGrowthKib = -1, rssLimitKib = -1;
};

SoakFigures readSoakReport(const std::string& path) {
    SoakFigures soak;
    const std::optional<std::string> text = testing::readFile(path);
    if (!text) {
        return soak;
    }
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
        long connections = 0;
        double seconds = 0;
        int start = 0, end = 0;
        char flat[16] = {};
        if (std::sscanf(line.c_str(), "soak: %ld connections in %lf s", &connections, &seconds) ==
            2) {
            soak.connections = connections;
            soak.seconds = seconds;
        } else if (std::sscanf(line.c_str(), "descriptors: %d at start, %d at the end (%15[^)])",
                               &start, &end, flat) == 3) {
            soak.descriptorsStart = start;
            soak.descriptorsEnd = end;
            soak.descriptorsFlat = std::string(flat) == "flat";
        } else if (line.rfind("VmRSS: ", 0) == 0) {
            const std::size_t growth = line.find("largest growth after warm-up ");
            if (growth != std::string::npos) {
                std::sscanf(line.c_str() + growth,
                            "largest growth after warm-up %ld KiB (limit %ld)", &soak.rssGrowthKib,
                            &soak.rssLimitKib);
            }
        } else if (line == "soak: passed" || line == "soak: FAILED") {
            soak.ran = true;
            soak.passed = line == "soak: passed";
        }
    }
    return soak;
}

void emitPingGoals(const PingTable& ping, std::string& out) {
    // Judged on the like-for-like pair, both ends on one CPU; the scheduler's placement beside.
    for (const PingRow& row : ping.rows) {
        const bool measured = row.ratio > 0;
        const bool met = measured && row.ratio <= 5;
        const bool moonshot = measured && row.ratio <= 4;
        emit(out,
             "| PING, repeated, ≤ 5× the plain round trip (moonshot 4×), client and daemon on "
             "one CPU: " +
                 row.label + " | " + formatTimes(row.ratio) +
                 " (scheduler's placement: " + formatTimes(row.ratioScheduler) + ") | " +
                 verdict(met) + (moonshot ? ", moonshot met" : "") + " |");
    }
    // The small client's executable hashes in microseconds: its first connection is bound by
    // the signature's own cost, judged as an allowance over the hash; the larger by the hash.
    for (std::size_t i = 0; i < ping.rows.size(); ++i) {
        const PingRow& row = ping.rows[i];
        const bool measured = row.first >= 0 && row.hash > 0;
        if (i == 0) {
            emit(out, "| PING, first connection ≤ hashing + 0.5 ms: " + row.label + " | " +
                          formatDuration(row.first) + " ≤ " +
                          formatDuration(row.hash + kFirstAllowanceNs) +
                          " (a new process's first round trip with the plain server: " +
                          formatDuration(row.plainFirst) + ") | " +
                          verdict(measured && row.first <= row.hash + kFirstAllowanceNs) + " |");
        } else {
            emit(out, "| PING, first connection ≤ 1.3× hashing alone: " + row.label + " | " +
                          formatRatio(row.first, row.hash) + " | " +
                          verdict(measured && row.first <= 1.3 * row.hash) + " |");
        }
    }
}

void emitSoakGoal(const SoakFigures& soak, std::string& out) {
    constexpr long kSoakConnections = 100000;
    if (!soak.ran) {
        emit(out,
             "| soak of 100,000 connections flat in descriptors and memory | not run "
             "(`bench/soak`) | not measured |");
        return;
    }
    emit(out,
         "| soak of 100,000 connections flat in descriptors and memory (`bench/soak`, run by "
         "`bench/run`) | " +
             withThousands(soak.connections) + " connections in " +
             formatNumber(soak.seconds, "%.0f s") + ": descriptors " +
             std::to_string(soak.descriptorsStart) + " at start, " +
             std::to_string(soak.descriptorsEnd) + " at the end, " +
             (soak.descriptorsFlat ? "flat" : "not flat") +
             " from the warm-up on; VmRSS growth after warm-up " +
             std::to_string(soak.rssGrowthKib) + " KiB (limit " + std::to_string(soak.rssLimitKib) +
             ") | " +
             verdict(soak.passed && soak.descriptorsFlat && soak.connections >= kSoakConnections) +
             " |");
}

void emitGoalsTable(const PingTable& ping, const ExecTable& exec, const OutputTable& output,
                    const MemoryTable& memory, const SoakFigures& soak, std::string& out) {
    const double responseMib = static_cast<double>(memory.responseSize) / (1 << 20);
    const double idleMib = mib(memory.idleRssKib);
    const double peakMib = mib(memory.peakHwmKib);
    emit(out, "### Goals");
    emit(out, "");
    emit(out, "| Goal | Figure | |");
    emit(out, "|---|---|---|");
    emitPingGoals(ping, out);
    emit(out, "| response path for 2 MiB ≤ 3× raw read and write | " +
                  formatTimes(output.responseRatio) + " | " +
                  verdict(output.responseRatio > 0 && output.responseRatio <= 3) + " |");
    // The second row: text with little to escape, as most output is; the third, the worst.
    const double littleNs = output.encodeRows.size() > 1 ? output.encodeRows[1].ns : -1;
    const double worstNs = output.encodeRows.size() > 2 ? output.encodeRows[2].ns : -1;
    const double bytes = static_cast<double>(output.outputBytes);
    emit(out, "| `makeExecResponse` ≥ 3 GB/s on text with little to escape | " +
                  formatRate(bytes, littleNs) + " | " +
                  verdict(littleNs > 0 && bytes / littleNs >= 3) + " |");
    emit(out, "| `makeExecResponse`, every byte escaped: reported | " + formatRate(bytes, worstNs) +
                  " (" + formatDuration(worstNs) + " for 2 MiB) | reported |");
    emit(out, "| exec `/bin/true` ≤ 1.5× `runTool` in-process (spawn and wait) | " +
                  formatTimes(exec.ratio) + " | " + verdict(exec.ratio > 0 && exec.ratio <= 1.5) +
                  " |");
    emit(out,
         "| exec `/bin/true` faster than `sudo -n /bin/true` | " +
             (exec.haveSudo ? formatRatio(exec.throughDaemon, exec.sudo) : std::string("no sudo")) +
             " | " +
             (exec.haveSudo ? verdict(exec.throughDaemon < exec.sudo) : std::string("skipped")) +
             " |");
    emit(out, "| idle resident memory ≤ 8 MiB | " + formatNumber(idleMib, "%.2f MiB") + " | " +
                  verdict(idleMib <= 8) + " |");
    emit(out, "| peak ≤ idle + 4× the response size | " + formatNumber(peakMib, "%.2f MiB") +
                  " ≤ " + formatNumber(idleMib + 4 * responseMib, "%.2f MiB") + " | " +
                  verdict(peakMib <= idleMib + 4 * responseMib) + " |");
    emitSoakGoal(soak, out);
    emit(out, "");
    emit(out,
         "The PING ratios are those of the PING table (each size against the plain server, "
         "both on one CPU; the scheduler's placement in brackets). The per-step costs behind "
         "them are in the step table, from the timing build.");
}

// PINGs of one client binary of bin/ in a loop, for a profiler attached to the daemon:
// prints the daemon's pid, waits a second, then the loop's median and the plain median,
// first with client and servers pinned to cpu (the quietest one when cpu is -1), then under
// the scheduler's placement.
int runPingLoop(const std::string& binary, int count, int cpu) {
    Harness harness;
    if (harness.work.path().empty() || !startHarness(&harness)) {
        return 1;
    }
    const std::string signedPath = harness.work.file(binary);
    if (!installInto(binary, signedPath)) {
        return 1;
    }
    if (cpu < 0) {
        cpu = quietestCpu(harness, signedPath);
    }
    std::fprintf(stderr, "daemon pid %d\n", static_cast<int>(harness.daemonPid));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto loop = [&](const std::string& socket) {
        return loopMedian(harness, signedPath, socket, count, std::max(2, count / 100), "PING",
                          kPongPrefix);
    };
    SavedMasks saved;
    const bool pinned = pinPingSides(harness, cpu, &saved);
    const double daemonPinned = pinned ? loop(std::string(kSocketPath)) : -1;
    const double plainPinned = pinned ? loop(harness.plain.socketPath) : -1;
    restoreMasks(&saved);
    const double daemon = loop(std::string(kSocketPath));
    const double plain = loop(harness.plain.socketPath);
    std::printf("CPU %d: PING %s, plain %s, %s\n", cpu, formatDuration(daemonPinned).c_str(),
                formatDuration(plainPinned).c_str(),
                formatRatio(daemonPinned, plainPinned).c_str());
    std::printf("scheduler's placement: PING %s, plain %s, %s\n", formatDuration(daemon).c_str(),
                formatDuration(plain).c_str(), formatRatio(daemon, plain).c_str());
    return daemonPinned < 0 || plainPinned < 0 || daemon < 0 || plain < 0 ? 1 : 0;
}

// The daemon's verification of freshly signed copies in-process, through a signature cache
// that has verified the signer's first copy: what the caches leave of a new copy's cost,
// without the socket and the /proc reads. -1 when a copy could not be made or verified.
double newCopyThroughCachesMedian(const Harness& harness, const std::string& binary,
                                  const std::string& signedPath, X509_STORE* anchors, int copies) {
    platform::SignatureCache signatures;
    {
        UniqueFd fd(::open(signedPath.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd.valid() ||
            platform::verifyCodeThroughCaches(fd.get(), anchors, &signatures, nullptr).status !=
                0) {
            return -1;
        }
    }
    std::vector<double> durations;
    for (int i = 0; i < copies; ++i) {
        const std::string path = harness.work.file("copy-" + std::to_string(i));
        if (!installInto(binary, path)) {
            return -1;
        }
        const std::int64_t start = nowNanoseconds();
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        const bool verified =
            fd.valid() &&
            platform::verifyCodeThroughCaches(fd.get(), anchors, &signatures, nullptr).status == 0;
        durations.push_back(static_cast<double>(nowNanoseconds() - start));
        ::unlink(path.c_str());
        if (!verified) {
            return -1;
        }
    }
    return median(durations);
}

// The small client's first connection beside its hashing and verification alone, and the
// exec of /bin/true beside runTool: the two goals that a change to the signature or exec path
// moves, quick to rerun.
int runFirstConnection() {
    Harness harness;
    if (harness.work.path().empty() || !startHarness(&harness)) {
        return 1;
    }
    const ClientSize size{"small", "quillfen-bench-client", 0, 51};
    const std::string signedPath = harness.work.file(size.binary);
    if (!installInto(size.binary, signedPath)) {
        return 1;
    }
    harness.smallClient = signedPath;
    const platform::X509StorePtr anchors =
        platform::makeTrustAnchorStore(platform::embeddedTrustAnchorsPem());
    const std::uint64_t signedLength = signedLengthOf(signedPath);
    const FirstConnections firsts = firstConnectionMedians(harness, size);
    const double first = firsts.daemon;
    const double hash =
        medianOf(size.fresh, 2, [&] { return hashAlone(signedPath, signedLength); });
    const double verify =
        medianOf(size.fresh, 2, [&] { return verifyAlone(signedPath, anchors.get()); });
    const double throughCaches =
        newCopyThroughCachesMedian(harness, size.binary, signedPath, anchors.get(), size.fresh);
    const ExecTable exec = measureExecTable(harness);
    std::printf(
        "first connection %s (plain server: %s), hashing alone %s, goal ≤ %s, signature "
        "check alone %s\n",
        formatDuration(first).c_str(), formatDuration(firsts.plain).c_str(),
        formatDuration(hash).c_str(), formatDuration(hash + kFirstAllowanceNs).c_str(),
        formatDuration(verify).c_str());
    std::printf("a new copy's signature check through the caches of its signer %s\n",
                formatDuration(throughCaches).c_str());
    std::printf("exec /bin/true: through the daemon %s, runTool %s, %s\n",
                formatDuration(exec.throughDaemon).c_str(),
                formatDuration(exec.runToolAlone).c_str(), formatTimes(exec.ratio).c_str());
    return first < 0 || hash < 0 || verify < 0 || throughCaches < 0 || exec.throughDaemon < 0 ? 1
                                                                                              : 0;
}

// The response path and the encoder in-process alone, without the daemon: quick to rerun.
int runResponsePath() {
    OutputTable table;
    if (!measureResponseInProcess(binFile("quillfen-bench-writer"), &table)) {
        return 1;
    }
    std::string out;
    emit(out, "| Measurement | Median |");
    emit(out, "|---|---|");
    emitResponseInProcess(table, out);
    emit(out, "");
    emitEncoderTable(table, out);
    std::fputs(out.c_str(), stdout);
    return 0;
}

int runBenchmarks(const SoakFigures& soak) {
    Harness harness;
    if (harness.work.path().empty() || !startHarness(&harness)) {
        return 1;
    }
    const pid_t daemon = harness.daemonPid;
    MemoryTable memory;
    memory.idleRssKib = readStatusKib(daemon, "VmRSS");
    memory.idleHwmKib = readStatusKib(daemon, "VmHWM");
    const std::optional<PingTable> ping = measurePingTable(harness);
    if (!ping) {
        return 1;
    }
    memory.afterPingRssKib = readStatusKib(daemon, "VmRSS");
    const ExecTable exec = measureExecTable(harness);
    const std::optional<OutputTable> output = measureOutputTable(harness, &memory);
    if (!output) {
        return 1;
    }
    const std::optional<CostlyTable> costly = measureCostlyTable(harness);
    if (!costly) {
        return 1;
    }

    std::string out;
    emitPingTable(*ping, out);
    emitExecTable(exec, out);
    emitOutputTable(*output, out);
    emitMemoryTable(memory, out);
    emitCostlyTable(*costly, out);
    emitGoalsTable(*ping, exec, *output, memory, soak, out);
    std::fputs(out.c_str(), stdout);
    return 0;
}

// --- Cost of each step (the timing build) -----------------------------------------------

#ifdef QUILLFEN_STEP_TIMING
// RESTART through client, which makes the timing daemon write its sums, and the sums read back
// from its log; nothing unless they cover at least `connections` connections.
std::optional<StepSums> stepSumsAfterRestart(Harness& harness, const std::string& client,
                                             int connections) {
    if (!runClient(harness.daemonPid, client, std::string(kSocketPath), 1, "RESTART", "OK",
                   harness.scratch) ||
        !testing::waitForExit(harness.launch->daemon, testing::Seconds(10))) {
        std::fprintf(stderr, "quillfen-bench: the RESTART failed\n");
        return std::nullopt;
    }
    std::optional<StepSums> sums =
        parseStepSums(testing::readFile(harness.work.file("daemon.log")).value_or(""));
    if (!sums || sums->connections < static_cast<std::uint64_t>(connections)) {
        std::fprintf(stderr, "quillfen-bench: no step times for the run in the daemon's log\n");
        return std::nullopt;
    }
    return sums;
}

// The harness and the small client's signed copy at *client, for a step-timing run.
bool startStepRun(Harness* harness, std::string* client) {
    *client = harness->work.file("quillfen-bench-client");
    return !harness->work.path().empty() && startHarness(harness) &&
           installInto("quillfen-bench-client", *client);
}

int printStepTable(const StepSums& sums, const StepRun& run) {
    std::string out;
    emitStepTable(sums, run, out);
    std::fputs(out.c_str(), stdout);
    return 0;
}
#else
int stepTimingUnavailable(const char* option) {
    std::fprintf(stderr, "quillfen-bench: %s needs a build with QUILLFEN_STEP_TIMING=ON\n", option);
    return 2;
}
#endif

// Repeated PINGs of the small client against the timing daemon, client and daemon on the
// quietest CPU, then RESTART, which makes the daemon write its sums: the step table. Fails
// unless the sums cover the PINGs and the check's own steps, so that ctest can run it.
int runStepTiming(int pings) {
#ifdef QUILLFEN_STEP_TIMING
    Harness harness;
    std::string client;
    if (pings <= 0 || !startStepRun(&harness, &client)) {
        return 1;
    }
    StepRun run;
    run.pings = pings;
    run.cpu = quietestCpu(harness, client);
    SavedMasks saved;
    if (pinPingSides(harness, run.cpu, &saved)) {
        run.plainMedian =
            loopMedian(harness, client, harness.plain.socketPath, 2000, 20, "PING", kPongPrefix);
        run.pingMedian = loopMedian(harness, client, std::string(kSocketPath), pings,
                                    std::max(2, pings / 100), "PING", kPongPrefix);
    }
    restoreMasks(&saved);
    if (run.plainMedian < 0 || run.pingMedian < 0) {
        std::fprintf(stderr, "quillfen-bench: the PINGs failed\n");
        return 1;
    }
    const std::optional<StepSums> sums = stepSumsAfterRestart(harness, client, pings);
    // The protection rule's step stands for the check's own step records: each PING took it.
    const auto protectionOfEveryPing = [&](const StepSum& step) {
        return step.check && step.name == "protection" &&
               step.count >= static_cast<std::uint64_t>(pings);
    };
    if (!sums || std::none_of(sums->steps.begin(), sums->steps.end(), protectionOfEveryPing)) {
        return 1;
    }
    return printStepTable(*sums, run);
#else
    (void)pings;
    return stepTimingUnavailable("--step-timing");
#endif
}

// The same table for first connections: copies of the small client freshly installed, one
// PING each, under the scheduler's placement as the first-connection figure is taken.
int runFirstStepTiming(int copies) {
#ifdef QUILLFEN_STEP_TIMING
    Harness harness;
    std::string client;
    if (copies <= 0 || !startStepRun(&harness, &client)) {
        return 1;
    }
    StepRun run;
    run.pings = copies;
    run.firstConnections = true;
    run.pingMedian =
        firstConnectionMedians(harness, {"small", "quillfen-bench-client", 0, copies}).daemon;
    if (run.pingMedian < 0) {
        return 1;
    }
    const std::optional<StepSums> sums = stepSumsAfterRestart(harness, client, copies);
    return sums ? printStepTable(*sums, run) : 1;
#else
    (void)copies;
    return stepTimingUnavailable("--first-step-timing");
#endif
}

// --- Instructions per request (callgrind) ------------------------------------------------

// Total instructions of a callgrind profile ("summary:" or "totals:" line).
long long callgrindTotal(const std::string& path) {
    std::istringstream lines(testing::readFile(path).value_or(""));
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("summary: ", 0) == 0 || line.rfind("totals: ", 0) == 0) {
            return std::atoll(line.c_str() + line.find(' ') + 1);
        }
    }
    return -1;
}

// One daemon under callgrind: count requests of line, then RESTART so that it exits and
// writes its profile. The total instruction count, or -1.
long long profileWorkload(const testing::TempDir& work, const std::string& client,
                          const std::string& outPath, const std::string& line, int count,
                          const std::string& expected) {
    testing::Launch launch = testing::launchDaemon({
        .wrapper = {kValgrind, "--tool=callgrind", "--callgrind-out-file=" + outPath,
                    "--log-file=" + outPath + ".log"},
        .environment = {"LD_PRELOAD=" + binFile("quillfen-bench-valgrind-shim.so")},
        .logFile = work.file("daemon.log"),
        // Under valgrind the start takes seconds.
        .startTimeout = 60,
    });
    testing::Daemon& daemon = launch.daemon;
    if (!launch.failure.empty()) {
        std::fprintf(stderr, "quillfen-bench: under valgrind: %s\n", launch.failure.c_str());
        return -1;
    }
    const std::string socketPath(kSocketPath);
    const std::string scratch = work.file("client.out");
    if ((count > 0 && !runClient(daemon.pid, client, socketPath, count, line, expected, scratch)) ||
        !runClient(daemon.pid, client, socketPath, 1, "RESTART", "OK", scratch) ||
        !testing::waitForExit(daemon, testing::Seconds(60))) {
        std::fprintf(stderr, "quillfen-bench: daemon log:\n%s\n",
                     testing::currentLog(daemon).c_str());
        return -1;
    }
    return callgrindTotal(outPath);
}

int runCallgrind(const std::string& dir) {
    testing::TempDir work;
    const std::string client = work.file("quillfen-bench-client");
    if (!installInto("quillfen-bench-client", client)) {
        return 1;
    }
    const std::string writer = binFile("quillfen-bench-writer");
    constexpr int kCount = 200;
    constexpr int kBigCount = 20;
    const long long idle = profileWorkload(work, client, dir + "/callgrind.idle", "", 0, "");
    const long long ping =
        profileWorkload(work, client, dir + "/callgrind.ping", "PING", kCount, kPongPrefix);
    const long long exec = profileWorkload(work, client, dir + "/callgrind.exec",
                                           execLine("/bin/true", ""), kCount, kExecOk);
    const long long big = profileWorkload(work, client, dir + "/callgrind.big",
                                          execLine(writer, "1m"), kBigCount, kExecOk);
    if (idle < 0 || ping < 0 || exec < 0 || big < 0) {
        std::fprintf(stderr, "quillfen-bench: a callgrind run failed\n");
        return 1;
    }
    std::printf("| Workload | Instructions (total) | Per request, start-up removed |\n");
    std::printf("|---|---|---|\n");
    std::printf("| start-up and RESTART | %lld | |\n", idle);
    std::printf("| %d PING | %lld | %lld |\n", kCount, ping, (ping - idle) / kCount);
    std::printf("| %d exec /bin/true | %lld | %lld |\n", kCount, exec, (exec - idle) / kCount);
    std::printf("| %d exec, 1 MiB per stream | %lld | %lld |\n", kBigCount, big,
                (big - idle) / kBigCount);
    std::printf("| exec /bin/true beyond a PING | | %lld |\n",
                (exec - idle) / kCount - (ping - idle) / kCount);
    return 0;
}

}  // namespace
}  // namespace quillfen::bench

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--callgrind") == 0) {
        return quillfen::bench::runCallgrind(argv[2]);
    }
    if ((argc == 4 || (argc == 6 && std::strcmp(argv[4], "--cpu") == 0)) &&
        std::strcmp(argv[1], "--ping-loop") == 0) {
        // Without --cpu, the quietest CPU, as the table takes it.
        const int cpu = argc == 6 ? std::atoi(argv[5]) : -1;
        return quillfen::bench::runPingLoop(argv[2], std::atoi(argv[3]), cpu);
    }
    if (argc == 2 && std::strcmp(argv[1], "--costly-callers") == 0) {
        return quillfen::bench::runCostlyCallers();
    }
    if (argc == 2 && std::strcmp(argv[1], "--first-connection") == 0) {
        return quillfen::bench::runFirstConnection();
    }
    if (argc == 2 && std::strcmp(argv[1], "--response-path") == 0) {
        return quillfen::bench::runResponsePath();
    }
    if (argc == 3 && std::strcmp(argv[1], "--step-timing") == 0) {
        return quillfen::bench::runStepTiming(std::atoi(argv[2]));
    }
    if (argc == 3 && std::strcmp(argv[1], "--first-step-timing") == 0) {
        return quillfen::bench::runFirstStepTiming(std::atoi(argv[2]));
    }
    if (argc == 3 && std::strcmp(argv[1], "--soak-report") == 0) {
        return quillfen::bench::runBenchmarks(quillfen::bench::readSoakReport(argv[2]));
    }
    if (argc != 1) {
        std::fputs(
            "usage: quillfen-bench [--soak-report FILE | --callgrind DIR | --ping-loop CLIENT "
            "COUNT [--cpu N] | --costly-callers | --first-connection | --response-path | "
            "--step-timing PINGS | --first-step-timing COPIES]\n",
            stderr);
        return 2;
    }
    return quillfen::bench::runBenchmarks({});
}
