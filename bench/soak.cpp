// quillfen-soak: many sequential connections of every kind against the test daemon, each
// reply checked, the daemon's descriptors, memory and /tmp sampled from start to end.
//
// The driver signs a copy of itself into the daemon's /run and runs it inside the daemon's
// namespace as the signed caller ("--inner"), which makes one connection per command byte
// it reads; the driver itself, unsigned and not installed, is the refused caller. Both take turns,
// so every connection is sequential and the kinds interleave.
#include <signal.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/constants.h"
#include "support/client_process.h"
#include "support/daemon_process.h"
#include "support/fault_support.h"
#include "util/unique_fd.h"

namespace {

using namespace quillfen;
using namespace quillfen::testing;
using Clock = std::chrono::steady_clock;

// No reply within this time is a hung daemon, not a slow one.
constexpr int kReplyTimeoutSeconds = 30;
constexpr long kRssMarginKiB = 1024;
// Whole cycles (below), so that every sample follows the same connection: the daemon keeps the
// process of the last caller for its next connection, a few descriptors that depend on which
// caller that was.
constexpr long kSampleEvery = 11000;
// The first connections load the trust anchors and grow the heap to its working size.
constexpr long kWarmUpConnections = 1100;

struct Kind {
    char command;
    const char* name;
    bool refused;  // made by the unsigned driver itself
};

// One cycle: 11 connections, one of them an exec of /bin/true.
constexpr std::array<Kind, 11> kCycle{{
    {'p', "PING", false},
    {'r', "refused caller", true},
    {'p', "PING", false},
    {'u', "unknown request", false},
    {'v', "VERSION", false},
    {'x', "exec /bin/true", false},
    {'r', "refused caller", true},
    {'p', "PING", false},
    {'e', "line without line feed", false},
    {'o', "line over the limit", false},
    {'p', "PING", false},
}};
static_assert(kSampleEvery % kCycle.size() == 0 && kWarmUpConnections % kCycle.size() == 0);

UniqueFd connectTo(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) {
        return UniqueFd();
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid() ||
        ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        return UniqueFd();
    }
    timeval timeout{kReplyTimeoutSeconds, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    return fd;
}

// Sends the bytes (half-closing after them when asked) and reads to the daemon's close;
// an error text instead when something fails on the way.
std::string exchange(const std::string& socketPath, std::string_view bytes, bool halfClose) {
    UniqueFd fd = connectTo(socketPath);
    if (!fd.valid()) {
        return "<connect failed, errno " + std::to_string(errno) + ">";
    }
    // A refused caller may be answered and closed before its line is out, as the real
    // client allows: whatever the write gives, the reply is read.
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
        if (n <= 0) {
            break;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (halfClose) {
        ::shutdown(fd.get(), SHUT_WR);
    }
    std::string reply;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A caller that is refused is never read from: closing with its line unread
        // resets the connection once the reply has been delivered.
        if (n < 0 && errno == ECONNRESET && reply.ends_with('\n')) {
            return reply;
        }
        if (n < 0) {
            return reply + "<read failed, errno " + std::to_string(errno) + ">";
        }
        if (n == 0) {
            return reply;
        }
        reply.append(chunk, static_cast<std::size_t>(n));
    }
}

// The member order of the exec response is the encoder's; any order is right.
bool isEmptySuccess(const std::string& reply) {
    if (reply == "{\"status\":0,\"stderr\":\"\",\"stdout\":\"\"}\n") {
        return true;
    }
    if (reply.empty() || reply.back() != '\n' || reply.find('\n') != reply.size() - 1) {
        return false;
    }
    const nlohmann::json response = nlohmann::json::parse(reply, nullptr, false);
    return response.is_object() && response.size() == 3 && response.value("status", -2) == 0 &&
           response.value("stdout", "?") == "" && response.value("stderr", "?") == "";
}

// The signed caller: one connection per command byte on stdin, answered on stdout with
// "+" or "-" and the wrong reply on one line.
int runInner() {
    const std::string socketPath(kSocketPath);
    const std::string overLimit = std::string(kMaxRequestLength + 1, 'x') + "\n";
    char command = 0;
    while (::read(STDIN_FILENO, &command, 1) == 1 && command != 'q') {
        std::string reply;
        bool right = false;
        switch (command) {
            case 'p':
                reply = exchange(socketPath, "PING\n", false);
                right = reply == "PONG uid=0\n";
                break;
            case 'v':
                reply = exchange(socketPath, "VERSION\n", false);
                right = reply == "OK 1\n";
                break;
            case 'u':
                reply = exchange(socketPath, "PING \n", false);
                right = reply == "ERROR unknown request\n";
                break;
            case 'e':
                reply = exchange(socketPath, "PING", true);
                right = reply == "ERROR invalid request\n";
                break;
            case 'o':
                reply = exchange(socketPath, overLimit, false);
                right = reply == "ERROR invalid request\n";
                break;
            case 'x':
                reply = exchange(socketPath, "{\"path\":\"/bin/true\"}\n", false);
                right = isEmptySuccess(reply);
                break;
            default:
                reply = std::string("<unknown command ") + command + ">";
        }
        std::string answer = "+";
        if (!right) {
            answer = reply.substr(0, 200);
            std::replace(answer.begin(), answer.end(), '\n', ' ');
            answer.insert(answer.begin(), '-');
            answer.push_back('\n');
        }
        if (::write(STDOUT_FILENO, answer.data(), answer.size()) !=
            static_cast<ssize_t>(answer.size())) {
            return 1;
        }
    }
    return 0;
}

// What the daemon logged while the soak ran, read off its stderr so it never blocks.
struct LogCounts {
    long refused = 0;
    long execs = 0;
    long other = 0;
    std::string firstOther;
};

void drainLog(int fd, const std::string& refusedLine, LogCounts* counts) {
    std::string pending;
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        pending.append(chunk, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t end = pending.find('\n'); end != std::string::npos;
             end = pending.find('\n', start)) {
            const std::string_view line(pending.data() + start, end + 1 - start);
            if (line == refusedLine) {
                ++counts->refused;
            } else if (line == "QuillfenHelper: exec /bin/true → 0\n") {
                ++counts->execs;
            } else {
                if (counts->other++ == 0) {
                    counts->firstOther = line;
                }
            }
            start = end + 1;
        }
        pending.erase(0, start);
    }
}

struct Sample {
    long connections;
    int descriptors;
    long rssKiB;
};

Sample takeSample(pid_t daemon, long connections) {
    const Sample sample{
        connections,
        countDescriptors(daemon) + countLeasedDescriptors(daemon) + countPathDescriptors(daemon),
        residentKiB(daemon).value_or(-1)};
    std::printf("  %8ld connections: %d descriptors, VmRSS %ld KiB\n", sample.connections,
                sample.descriptors, sample.rssKiB);
    std::fflush(stdout);
    return sample;
}

int runOuter(long cycles) {
    ::signal(SIGPIPE, SIG_IGN);
    const long total = cycles * static_cast<long>(kCycle.size());
    // A tmpfs /tmp of the daemon's own: any capture file left behind is the daemon's.
    Daemon daemon = startFaultDaemon({.tmpOptions = "size=64m,mode=1777"});
    if (daemon.pid <= 0) {
        std::fprintf(stderr, "soak: the daemon did not start:\n%s", daemon.logText.c_str());
        return 1;
    }
    const std::optional<std::string> inner =
        installSignedCopy(daemon, "/proc/self/exe", "quillfen");
    if (!inner) {
        std::fprintf(stderr, "soak: cannot sign a copy of the driver\n");
        return 1;
    }
    Client signedCaller = startClient(daemon, *inner, {"--inner"});
    const std::string socketPath = socketPathFromOutside(daemon);
    const std::string refusedLine = "QuillfenHelper: appelant refusé (pid " +
                                    std::to_string(::getpid()) +
                                    ") : signature non conforme, OSStatus -66993\n";
    LogCounts logCounts;
    std::thread logReader(drainLog, daemon.log.get(), refusedLine, &logCounts);

    std::printf("soak: %ld connections (%ld cycles of %zu), %ld of them exec /bin/true\n", total,
                cycles, kCycle.size(), cycles);
    std::vector<Sample> samples{takeSample(daemon.pid, 0)};
    std::map<std::string, std::pair<long, Clock::duration>> perKind;
    long wrong = 0;
    long checked = 0;
    const auto start = Clock::now();
    for (long i = 0; i < total; ++i) {
        const Kind& kind = kCycle[static_cast<std::size_t>(i) % kCycle.size()];
        const auto before = Clock::now();
        std::string failure;
        if (kind.refused) {
            const std::string reply = exchange(socketPath, "PING\n", false);
            if (reply != "ERROR unauthorized\n") {
                failure = reply;
            }
        } else {
            char answer = 0;
            if (::write(signedCaller.in.get(), &kind.command, 1) != 1 ||
                ::read(signedCaller.out.get(), &answer, 1) != 1) {
                std::fprintf(stderr, "soak: the signed caller is gone\n");
                return 1;
            }
            if (answer != '+') {
                char c = 0;
                while (::read(signedCaller.out.get(), &c, 1) == 1 && c != '\n') {
                    failure.push_back(c);
                }
                failure = "<" + failure + ">";
            }
        }
        auto& [count, time] = perKind[kind.name];
        ++count;
        time += Clock::now() - before;
        ++checked;
        if (!failure.empty() && wrong++ < 10) {
            std::fprintf(stderr, "soak: connection %ld (%s): wrong reply %s\n", i, kind.name,
                         failure.c_str());
        }
        const long done = i + 1;
        if (done == kWarmUpConnections || done % kSampleEvery == 0 || done == total) {
            samples.push_back(takeSample(daemon.pid, done));
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    [[maybe_unused]] const ssize_t quit = ::write(signedCaller.in.get(), "q", 1);
    finishClient(signedCaller, Seconds(10));

    const std::vector<std::string> leftovers = leftoverCaptureFiles(daemon);
    struct statvfs tmp {};
    ::statvfs(("/proc/" + std::to_string(daemon.pid) + "/root/tmp").c_str(), &tmp);
    const unsigned long tmpBlocksUsed = tmp.f_blocks - tmp.f_bfree;

    // The log is complete once the daemon has gone.
    ::kill(daemon.pid, SIGTERM);
    waitForExit(daemon, Seconds(10));
    logReader.join();

    const Sample* warm = &samples[0];
    for (const Sample& s : samples) {
        if (s.connections == std::min(kWarmUpConnections, total)) {
            warm = &s;
        }
    }
    bool flat = true;
    long rssGrowth = 0;
    for (const Sample& s : samples) {
        // From the warm-up on: the caller check's caches fill with the first connections.
        if (s.connections >= warm->connections) {
            flat = flat && s.descriptors == warm->descriptors;
            rssGrowth = std::max(rssGrowth, s.rssKiB - warm->rssKiB);
        }
    }

    std::printf("\nsoak: %ld connections in %.1f s: %.0f connections/s\n", total, seconds,
                static_cast<double>(total) / seconds);
    for (const auto& [name, entry] : perKind) {
        std::printf("  %-24s %7ld  %8.1f us each\n", name.c_str(), entry.first,
                    std::chrono::duration<double, std::micro>(entry.second).count() /
                        static_cast<double>(entry.first));
    }
    std::printf("replies checked: %ld, wrong: %ld\n", checked, wrong);
    std::printf("descriptors: %d at start, %d at the end (%s)\n", samples.front().descriptors,
                samples.back().descriptors, flat ? "flat" : "NOT FLAT");
    std::printf(
        "VmRSS: %ld KiB at start, %ld KiB after %ld connections, %ld KiB at the end; "
        "largest growth after warm-up %ld KiB (limit %ld)\n",
        samples.front().rssKiB, warm->rssKiB, warm->connections, samples.back().rssKiB, rssGrowth,
        kRssMarginKiB);
    std::printf("capture files left in the daemon's /tmp: %zu; blocks in use there: %lu\n",
                leftovers.size(), tmpBlocksUsed);
    const long refusals = cycles * 2;
    std::printf("log: %ld refusals (expected %ld), %ld exec lines (expected %ld), %ld other\n",
                logCounts.refused, refusals, logCounts.execs, cycles, logCounts.other);
    if (logCounts.other != 0) {
        std::printf("  first other line: %s", logCounts.firstOther.c_str());
    }

    const bool passed = wrong == 0 && flat && rssGrowth <= kRssMarginKiB && leftovers.empty() &&
                        tmpBlocksUsed == 0 && logCounts.refused == refusals &&
                        logCounts.execs == cycles && logCounts.other == 0;
    std::printf("soak: %s\n", passed ? "passed" : "FAILED");
    return passed ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && args[0] == "--inner") {
        return runInner();
    }
    long cycles = 10000;
    if (args.size() == 2 && args[0] == "--cycles") {
        cycles = std::atol(args[1].c_str());
    } else if (!args.empty()) {
        std::fputs("usage: quillfen-soak [--cycles N]   (11 connections per cycle)\n", stderr);
        return 2;
    }
    if (cycles <= 0) {
        std::fputs("quillfen-soak: --cycles needs a positive number\n", stderr);
        return 2;
    }
    return runOuter(cycles);
}
