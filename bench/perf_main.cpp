// quillfen-bench: the daemon's costs side by side with their plain baselines, as a
// Markdown table of medians and ratios on stdout. `bench/run` builds it and writes the
// table into docs/performance.md. With --callgrind DIR it instead runs the daemon under
// callgrind for fixed workloads and prints instruction counts per connection and exec.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/constants.h"
#include "exec/capture_file.h"
#include "exec/exec_response.h"
#include "perf_harness.h"
#include "platform/code_signature.h"
#include "platform/trust_anchors.h"
#include "platform/unique_fd.h"
#include "protocol/request_line.h"
#include "text/utf8.h"

namespace quillfen::bench {
namespace {

constexpr char kBinDir[] = QUILLFEN_BIN_DIR;
constexpr char kPkiDir[] = QUILLFEN_PKI_DIR;
constexpr char kPongPrefix[] = "PONG uid=";

std::string binPath(const std::string& name) {
    return std::string(kBinDir) + "/" + name;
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

std::string formatRatio(double a, double b) {
    if (a < 0 || b <= 0) {
        return "n/a";
    }
    char text[32];
    std::snprintf(text, sizeof(text), "%.2f×", a / b);
    return text;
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

std::string readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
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

// Raw: the two capture files' bytes, read in the daemon's 16 KiB chunks, written to the
// socket as they come, then the line feed.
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
    sendResponse(drain.writer, response);
    if (!awaitAck(drain)) {
        return -1;
    }
    return static_cast<double>(nowNanoseconds() - start);
}

struct ClientSize {
    std::string label;
    std::string binary;  // the unsigned build in bin/
    int repeated;        // connections in the repeated loop
    int fresh;           // freshly signed copies for the first connection
};

int runBenchmarks() {
    WorkDir work;
    if (work.path.empty()) {
        std::fprintf(stderr, "quillfen-bench: no work directory\n");
        return 1;
    }
    const std::string codesign = binPath("quillfen-codesign");
    const std::string writer = binPath("quillfen-bench-writer");
    const std::string socketPath(kSocketPath);

    DaemonRun daemon;
    if (!startDaemon(binPath("quillfen-helper-test"), work.file("daemon.log"), "", &daemon)) {
        std::fprintf(stderr, "quillfen-bench: the daemon did not start\n%s\n",
                     readWhole(work.file("daemon.log")).c_str());
        return 1;
    }
    const long idleRssKib = readStatusKib(daemon.pid, "VmRSS");
    const long idleHwmKib = readStatusKib(daemon.pid, "VmHWM");
    PlainServer plain;
    if (!startPlainServer(work.file("plain.sock"), &plain)) {
        std::fprintf(stderr, "quillfen-bench: the plain server did not start\n");
        return 1;
    }

    std::string out;
    const auto emit = [&out](const std::string& line) { out += line + "\n"; };

    // 1 and 2. PING, per client size: repeated connections of one process, against the
    // plain server and the daemon; first connections of freshly signed copies; hashing.
    const std::vector<ClientSize> sizes = {
        {"small", "quillfen-bench-client", 2000, 25},
        {"1 MiB", "quillfen-bench-client-1m", 2000, 25},
        {"16 MiB", "quillfen-bench-client-16m", 300, 15},
        {"64 MiB", "quillfen-bench-client-64m", 80, 7},
        {"128 MiB", "quillfen-bench-client-128m", 40, 7},
    };
    struct PingRow {
        std::string label;
        std::uint64_t size = 0;
        std::uint64_t signedLength = 0;
        int repeated = 0;
        double plain = -1, repeatedMedian = -1, first = -1, hash = -1, verify = -1;
        double callerCheck = -1;
    };
    std::vector<PingRow> pingRows;
    const platform::X509StorePtr anchors =
        platform::makeTrustAnchorStore(platform::embeddedTrustAnchorsPem());
    std::string smallClient;
    for (const ClientSize& size : sizes) {
        PingRow row;
        row.label = size.label;
        row.repeated = size.repeated;
        const std::string signedPath = work.file(size.binary);
        if (!signCopy(codesign, kPkiDir, binPath(size.binary), signedPath)) {
            return 1;
        }
        if (smallClient.empty()) {
            smallClient = signedPath;
        }
        row.size = fileSize(signedPath);
        row.signedLength = signedLengthOf(signedPath);
        const std::string scratch = work.file("client.out");
        const auto loop = [&](const std::string& socket, int count) -> double {
            const int warmUp = std::max(2, count / 100);
            if (!runClient(daemon.pid, signedPath, socket, warmUp, "PING", kPongPrefix, scratch)) {
                return -1;
            }
            const auto durations =
                runClient(daemon.pid, signedPath, socket, count, "PING", kPongPrefix, scratch);
            return durations ? median(*durations) : -1;
        };
        row.plain = loop(plain.socketPath, 2000);
        {
            // The caller check alone, as the daemon runs it on each connection.
            const std::string durationsPath = work.file("checks.txt");
            PlainServer checking;
            if (!startCheckingServer(work.file("checking.sock"), durationsPath, &checking) ||
                loop(checking.socketPath, std::min(size.repeated, 500)) < 0) {
                return 1;
            }
            std::vector<double> checks;
            std::istringstream lines(readWhole(durationsPath));
            for (double value = 0; lines >> value;) {
                checks.push_back(value);
            }
            row.callerCheck = median(checks);
        }
        row.repeatedMedian = loop(socketPath, size.repeated);

        std::vector<double> firsts;
        for (int i = 0; i < size.fresh; ++i) {
            const std::string freshPath = work.file("fresh-" + std::to_string(i));
            if (!signCopy(codesign, kPkiDir, binPath(size.binary), freshPath)) {
                return 1;
            }
            const auto durations =
                runClient(daemon.pid, freshPath, socketPath, 1, "PING", kPongPrefix, scratch);
            ::unlink(freshPath.c_str());
            if (!durations) {
                return 1;
            }
            firsts.push_back(durations->front());
        }
        row.first = median(firsts);
        row.hash = medianOf(std::max(9, size.fresh), 2,
                            [&] { return hashAlone(signedPath, row.signedLength); });
        row.verify = medianOf(std::max(9, size.fresh), 2,
                              [&] { return verifyAlone(signedPath, anchors.get()); });
        pingRows.push_back(row);
        std::fprintf(stderr, "quillfen-bench: PING %s done\n", size.label.c_str());
    }
    const long afterPingRssKib = readStatusKib(daemon.pid, "VmRSS");

    // 3. /bin/true through the daemon, spawned directly, and through sudo.
    const std::string scratch = work.file("client.out");
    const auto execMedian = [&](const std::string& path, const std::string& arg, int count,
                                const std::string& expected) -> double {
        const std::string line = execLine(path, arg);
        if (!runClient(daemon.pid, smallClient, socketPath, std::max(2, count / 50), line, expected,
                       scratch)) {
            return -1;
        }
        const auto durations =
            runClient(daemon.pid, smallClient, socketPath, count, line, expected, scratch);
        return durations ? median(*durations) : -1;
    };
    const double execTrue = execMedian("/bin/true", "", 1000, "{\"status\":0,");
    const double directTrue = medianOf(1000, 20, [] { return spawnLikeDaemon({"/bin/true"}); });
    double sudoTrue = -1;
    const bool haveSudo = ::access("/usr/bin/sudo", X_OK) == 0 &&
                          spawnPlain({"/usr/bin/sudo", "-n", "/bin/true"}) >= 0;
    if (haveSudo) {
        sudoTrue = medianOf(300, 5, [] {
            return spawnPlain({"/usr/bin/sudo", "-n", "/bin/true"});
        });
    }
    std::fprintf(stderr, "quillfen-bench: exec /bin/true done\n");

    // 4. 1 MiB per stream, through the daemon and spawned directly; the same tool
    // writing nothing. The peak resident memory is taken over this item alone.
    const bool peakReset = resetPeakRss(daemon.pid);
    const double execBig = execMedian(writer, "1m", 100, "{\"status\":0,");
    const long peakHwmKib = readStatusKib(daemon.pid, "VmHWM");
    const long afterBigRssKib = readStatusKib(daemon.pid, "VmRSS");
    const double execNone = execMedian(writer, "none", 300, "{\"status\":0,");
    const double directBig = medianOf(100, 5, [&] { return spawnLikeDaemon({writer, "1m"}); });
    const double directNone = medianOf(300, 5, [&] { return spawnLikeDaemon({writer, "none"}); });
    std::fprintf(stderr, "quillfen-bench: exec writer done\n");

    // The writer's output as capture files, for the in-process measurements.
    UniqueFd outFd(makeCaptureFile());
    UniqueFd errFd(makeCaptureFile());
    if (!runInto({writer, "1m"}, outFd.get(), errFd.get())) {
        std::fprintf(stderr, "quillfen-bench: the writer failed\n");
        return 1;
    }
    const std::uint64_t outputBytes = 2u << 20;
    Drain drain;
    startDrain(&drain);
    const double rawPath = medianOf(
        200, 10, [&] { return rawReadAndSend(drain, outFd.get(), errFd.get(), outputBytes); });
    const double responsePath =
        medianOf(50, 3, [&] { return daemonResponsePath(drain, outFd.get(), errFd.get()); });
    stopDrain(&drain);

    ToolResult bigResult;
    bigResult.status = 0;
    bigResult.stdout = readOutputFile(outFd.get());
    bigResult.stderr = readOutputFile(errFd.get());
    const std::size_t responseSize = makeExecResponse(bigResult).size() + 1;
    std::size_t sink = 0;
    const double encode = medianOf(50, 3, [&] {
        const std::int64_t start = nowNanoseconds();
        sink += makeExecResponse(bigResult).size();
        return static_cast<double>(nowNanoseconds() - start);
    });
    const double decode = medianOf(50, 3, [&] {
        const std::int64_t start = nowNanoseconds();
        sink += decodeUtf8Lossy(bigResult.stdout).size() + decodeUtf8Lossy(bigResult.stderr).size();
        return static_cast<double>(nowNanoseconds() - start);
    });
    std::vector<char> copyTarget(outputBytes);
    const double copy = medianOf(200, 10, [&] {
        const std::int64_t start = nowNanoseconds();
        std::memcpy(copyTarget.data(), bigResult.stdout.data(), bigResult.stdout.size());
        std::memcpy(copyTarget.data() + bigResult.stdout.size(), bigResult.stderr.data(),
                    bigResult.stderr.size());
        sink += static_cast<unsigned char>(copyTarget[sink % copyTarget.size()]);
        return static_cast<double>(nowNanoseconds() - start);
    });

    // The tables.
    emit("### PING round trip, caller check included (medians)");
    emit("");
    emit(
        "| Client | Executable | Plain socket | PING, repeated (n) | Ratio (goal ≤ 5×) | "
        "PING, first connection | Hashing alone | Ratio (goal ≤ 1.3×) | SHA-256 | "
        "Caller check in-process | Signature check alone |");
    emit("|---|---|---|---|---|---|---|---|---|---|---|");
    bool pingGoal = true;
    for (const PingRow& row : pingRows) {
        pingGoal = pingGoal && row.repeatedMedian >= 0 && row.repeatedMedian <= 5 * row.plain;
        emit("| " + row.label + " | " + formatMib(static_cast<double>(row.size)) + " | " +
             formatDuration(row.plain) + " | " + formatDuration(row.repeatedMedian) + " (" +
             std::to_string(row.repeated) + ") | " + formatRatio(row.repeatedMedian, row.plain) +
             " | " + formatDuration(row.first) + " | " + formatDuration(row.hash) + " | " +
             formatRatio(row.first, row.hash) + " | " +
             formatRate(static_cast<double>(row.signedLength), row.hash) + " | " +
             formatDuration(row.callerCheck) + " | " + formatDuration(row.verify) + " |");
    }
    emit("");
    emit(
        "Plain socket: the same client binary against a trivial server in the same harness "
        "(one line in, one line out, one connection at a time), 2000 connections. First "
        "connection: the median over freshly signed copies (new inode each, page cache warm), "
        "one connection each. Hashing alone: SHA-256 of the signed bytes in-process with the "
        "daemon's code (1 MiB `pread`s, OpenSSL EVP). Caller check in-process: the daemon's "
        "`isAuthorizedClient` timed inside a server of the driver on the same connections "
        "(peer token, `/proc` reads, signature, requirement, loaded code). Signature check alone: "
        "the daemon's "
        "`verifyCodeSignature` in-process (CMS signature, chain to the anchor, leaf usage, "
        "record, hash), without the socket and the `/proc` reads.");
    emit("");

    emit("### Exec of `/bin/true` (medians)");
    emit("");
    emit(
        "| Through the daemon (1000) | `posix_spawn` + `waitpid` (1000) | Ratio (goal ≤ 2×) | "
        "`sudo -n /bin/true` (300) | Daemon / sudo (goal < 1×) |");
    emit("|---|---|---|---|---|");
    emit("| " + formatDuration(execTrue) + " | " + formatDuration(directTrue) + " | " +
         formatRatio(execTrue, directTrue) + " | " +
         (haveSudo ? formatDuration(sudoTrue) : std::string("skipped (no sudo)")) + " | " +
         (haveSudo ? formatRatio(execTrue, sudoTrue) : std::string("n/a")) + " |");
    emit("");
    emit(
        "Through the daemon: one connection per run from a signed client, caller check "
        "included. The direct spawn uses the daemon's file actions: two unlinked temporary "
        "files made per run, stdin from `/dev/null`, descriptors from 3 closed, PATH only.");
    emit("");

    const double endToEndPath = (execBig - execNone) - (directBig - directNone);
    emit("### Output of 1 MiB per stream (medians)");
    emit("");
    emit("| Measurement | Median |");
    emit("|---|---|");
    emit("| exec of the writer, 1 MiB per stream, through the daemon (100) | " +
         formatDuration(execBig) + " |");
    emit("| exec of the writer, nothing written, through the daemon (300) | " +
         formatDuration(execNone) + " |");
    emit("| the writer spawned directly, 1 MiB per stream (100) | " + formatDuration(directBig) +
         " |");
    emit("| the writer spawned directly, nothing written (300) | " + formatDuration(directNone) +
         " |");
    emit(
        "| response path end to end: (daemon 1 MiB − daemon none) − (direct 1 MiB − direct "
        "none) | " +
        formatDuration(endToEndPath) + " |");
    emit(
        "| response path in-process: `readOutputFile` ×2, `makeExecResponse`, `sendResponse` "
        "to a socket (50) | " +
        formatDuration(responsePath) + " |");
    emit("| raw: the same 2 MiB read from the two files and written to a socket (200) | " +
         formatDuration(rawPath) + " |");
    emit("| ratio in-process / raw (goal ≤ 4×) | " + formatRatio(responsePath, rawPath) + " |");
    emit("| ratio end to end / raw | " + formatRatio(endToEndPath, rawPath) + " |");
    emit("");
    emit("| In-process, 2 MiB of text | Median | Throughput | vs `memcpy` |");
    emit("|---|---|---|---|");
    emit("| `makeExecResponse` (response " + formatMib(static_cast<double>(responseSize)) + ") | " +
         formatDuration(encode) + " | " + formatRate(static_cast<double>(outputBytes), encode) +
         " | " + formatRatio(encode, copy) + " |");
    emit("| `decodeUtf8Lossy` of both streams | " + formatDuration(decode) + " | " +
         formatRate(static_cast<double>(outputBytes), decode) + " | " + formatRatio(decode, copy) +
         " |");
    emit("| `memcpy` of the same bytes | " + formatDuration(copy) + " | " +
         formatRate(static_cast<double>(outputBytes), copy) + " | 1.00× |");
    emit("");

    const double responseMib = static_cast<double>(responseSize) / (1 << 20);
    const double idleMib = idleRssKib / 1024.0;
    const double peakMib = peakHwmKib / 1024.0;
    emit("### Resident memory of the daemon");
    emit("");
    emit(
        "| Idle after start (VmRSS) | After the PING runs (VmRSS) | Peak during the 1 MiB "
        "execs (VmHWM) | After them (VmRSS) | Peak − idle | Response size |");
    emit("|---|---|---|---|---|---|");
    emit("| " + formatNumber(idleMib, "%.2f MiB") + " | " +
         formatNumber(afterPingRssKib / 1024.0, "%.2f MiB") + " | " +
         formatNumber(peakMib, "%.2f MiB") + (peakReset ? "" : " (not reset)") + " | " +
         formatNumber(afterBigRssKib / 1024.0, "%.2f MiB") + " | " +
         formatNumber(peakMib - idleMib, "%.2f MiB") + " | " +
         formatNumber(responseMib, "%.2f MiB") + " |");
    emit("");
    emit("VmHWM at start was " + formatNumber(idleHwmKib / 1024.0, "%.2f MiB") +
         "; it was reset (`clear_refs` 5) just before the 1 MiB execs.");
    emit("");

    const double slowestPingRatio = [&] {
        double worst = 0;
        for (const PingRow& row : pingRows) {
            worst = std::max(worst, row.repeatedMedian / row.plain);
        }
        return worst;
    }();
    emit("### Goals");
    emit("");
    emit("| Goal | Figure | |");
    emit("|---|---|---|");
    emit("| PING, repeated, ≤ 5× the plain round trip, each client size | worst " +
         formatNumber(slowestPingRatio, "%.2f×") + " | " + verdict(pingGoal) + " |");
    for (const PingRow& row : pingRows) {
        emit("| PING, first connection, ≤ 1.3× hashing alone: " + row.label + " | " +
             formatRatio(row.first, row.hash) + " | " +
             verdict(row.first >= 0 && row.first <= 1.3 * row.hash) + " |");
    }
    emit("| exec `/bin/true` ≤ 2× direct spawn and wait | " + formatRatio(execTrue, directTrue) +
         " | " + verdict(execTrue >= 0 && execTrue <= 2 * directTrue) + " |");
    emit("| exec `/bin/true` faster than `sudo -n /bin/true` | " +
         (haveSudo ? formatRatio(execTrue, sudoTrue) : std::string("no sudo")) + " | " +
         (haveSudo ? verdict(execTrue < sudoTrue) : std::string("skipped")) + " |");
    emit("| response path for 2 MiB ≤ 4× raw read and write | " +
         formatRatio(responsePath, rawPath) + " | " +
         verdict(responsePath >= 0 && responsePath <= 4 * rawPath) + " |");
    emit("| idle resident memory ≤ 8 MiB | " + formatNumber(idleMib, "%.2f MiB") + " | " +
         verdict(idleMib <= 8) + " |");
    emit("| peak ≤ idle + 4× the response size | " + formatNumber(peakMib, "%.2f MiB") + " ≤ " +
         formatNumber(idleMib + 4 * responseMib, "%.2f MiB") + " | " +
         verdict(peakMib <= idleMib + 4 * responseMib) + " |");

    std::fputs(out.c_str(), stdout);
    return sink == 0 ? 1 : 0;
}

// Total instructions of a callgrind profile ("summary:" or "totals:" line).
long long callgrindTotal(const std::string& path) {
    std::istringstream lines(readWhole(path));
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("summary: ", 0) == 0 || line.rfind("totals: ", 0) == 0) {
            return std::atoll(line.c_str() + line.find(' ') + 1);
        }
    }
    return -1;
}

// One daemon under callgrind: count requests of line, then RESTART so that it exits and
// writes its profile. The total instruction count, or -1.
long long profileWorkload(const WorkDir& work, const std::string& client,
                          const std::string& outPath, const std::string& line, int count,
                          const std::string& expected) {
    DaemonRun daemon;
    if (!startDaemon(binPath("quillfen-helper-test"), work.file("daemon.log"), outPath, &daemon)) {
        std::fprintf(stderr, "quillfen-bench: the daemon did not start under valgrind\n");
        return -1;
    }
    const std::string socketPath(kSocketPath);
    const std::string scratch = work.file("client.out");
    if (count > 0 && !runClient(daemon.pid, client, socketPath, count, line, expected, scratch)) {
        std::fprintf(stderr, "quillfen-bench: daemon log:\n%s\n",
                     readWhole(work.file("daemon.log")).c_str());
        return -1;
    }
    if (!runClient(daemon.pid, client, socketPath, 1, "RESTART", "OK", scratch) ||
        !waitForDaemonExit(&daemon, 60)) {
        std::fprintf(stderr, "quillfen-bench: daemon log:\n%s\n",
                     readWhole(work.file("daemon.log")).c_str());
        return -1;
    }
    return callgrindTotal(outPath);
}

int runCallgrind(const std::string& dir) {
    WorkDir work;
    const std::string client = work.file("quillfen-bench-client");
    if (!signCopy(binPath("quillfen-codesign"), kPkiDir, binPath("quillfen-bench-client"),
                  client)) {
        return 1;
    }
    const std::string writer = binPath("quillfen-bench-writer");
    constexpr int kCount = 200;
    constexpr int kBigCount = 20;
    const long long idle = profileWorkload(work, client, dir + "/callgrind.idle", "", 0, "");
    const long long ping =
        profileWorkload(work, client, dir + "/callgrind.ping", "PING", kCount, kPongPrefix);
    const long long exec = profileWorkload(work, client, dir + "/callgrind.exec",
                                           execLine("/bin/true", ""), kCount, "{\"status\":0,");
    const long long big = profileWorkload(work, client, dir + "/callgrind.big",
                                          execLine(writer, "1m"), kBigCount, "{\"status\":0,");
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
    if (argc != 1) {
        std::fputs("usage: quillfen-bench [--callgrind DIR]\n", stderr);
        return 2;
    }
    return quillfen::bench::runBenchmarks();
}
