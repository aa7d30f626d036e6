// The step table of `bench/run`: the timing daemon's sums, in µs per connection.
#include "perf_steps.h"

#include <cstdio>
#include <cstdlib>
#include <map>

namespace quillfen::bench {
namespace {

constexpr std::string_view kStepPrefix = "temps d'étape\t";
constexpr std::string_view kConnectionsPrefix = "connexions mesurées\t";

// The fields of a line between tabs.
std::vector<std::string_view> fieldsOf(std::string_view line) {
    std::vector<std::string_view> fields;
    for (std::size_t at = 0;;) {
        const std::size_t tab = line.find('\t', at);
        fields.push_back(line.substr(at, tab == std::string_view::npos ? tab : tab - at));
        if (tab == std::string_view::npos) {
            return fields;
        }
        at = tab + 1;
    }
}

std::optional<std::uint64_t> numberOf(std::string_view text) {
    if (text.empty() || text.size() > 19) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

// What each step does, in the terms of the system calls it makes; the names are the daemon's.
const std::map<std::string_view, std::string_view>& whatEachStepDoes() {
    static const std::map<std::string_view, std::string_view> what = {
        {"acceptConnection", "`accept4`"},
        {"reapInheritedChildren", "`waitid` for leftovers of earlier tools"},
        {"setWriteTimeout", "`SO_SNDTIMEO`"},
        {"fitVerificationCaches", "`getrlimit`, what is kept trimmed to its descriptor share"},
        {"SO_PEERCRED", "`SO_PEERCRED`"},
        {"peerSocketInode", "sock_diag query: the peer's socket inode"},
        {"SO_PEERPIDFD", "`SO_PEERPIDFD`"},
        {"openProcessRef", "the kept process, or open `/proc/PID` and read its start time"},
        {"isStillAlive", "`pidfd_send_signal` 0"},
        {"recherche", "open `exe` (`O_PATH`), the token's `/proc/PID` taken over"},
        {"protection", "the protection rule: install, `status`, `auxv`, `ns/user`"},
        {"système de fichiers", "the digest kept, or `fstatfs`"},
        {"fils", "every thread's `status`, before hashing (digest not kept)"},
        {"signature",
         "the kept signature and digest (`exe` opened for reading only when not kept)"},
        {"projections", "the executable mappings (`PROCMAP_QUERY`)"},
        {"fichier projeté", "one mapped file: a kept system file confirmed, or judged"},
        {"pages", "`pagemap`: `PAGEMAP_SCAN` over the executable mappings"},
        {"connexion", "the descriptor-table scan: the connection held, close-on-exec"},
        {"fils, de nouveau", "every thread's `status`, after the rest"},
        {"fin du contrôle", "the code's descriptors released"},
        {"setReadTimeout", "`SO_RCVTIMEO`"},
        {"readRequest", "the request line read"},
        {"sendResponse", "the reply made and sent"},
        {"close", "the connection closed"},
        {"tidyVerificationCaches", "what no longer holds dropped"},
    };
    return what;
}

std::string microseconds(double ns) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.1f", ns / 1e3);
    return text;
}

std::string percent(double part, double whole) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.0f %%", whole > 0 ? 100 * part / whole : 0.0);
    return text;
}

}  // namespace

std::optional<StepSums> parseStepSums(std::string_view log) {
    StepSums sums;
    bool counted = false;
    for (std::size_t at = 0; at < log.size();) {
        std::size_t end = log.find('\n', at);
        end = end == std::string_view::npos ? log.size() : end;
        const std::string_view line = log.substr(at, end - at);
        at = end + 1;
        if (line.starts_with(kStepPrefix)) {
            const std::vector<std::string_view> fields = fieldsOf(line.substr(kStepPrefix.size()));
            const std::optional<std::uint64_t> count =
                fields.size() == 4 ? numberOf(fields[2]) : std::nullopt;
            const std::optional<std::uint64_t> total =
                fields.size() == 4 ? numberOf(fields[3]) : std::nullopt;
            if (!count || !total || fields[0].empty() ||
                (fields[1] != "contrôle" && fields[1] != "connexion")) {
                return std::nullopt;
            }
            sums.steps.push_back(StepSum{std::string(fields[0]), fields[1] == "contrôle", *count,
                                         static_cast<double>(*total)});
        } else if (line.starts_with(kConnectionsPrefix)) {
            const std::optional<std::uint64_t> connections =
                numberOf(line.substr(kConnectionsPrefix.size()));
            if (!connections) {
                return std::nullopt;
            }
            sums.connections = *connections;
            counted = true;
        }
    }
    if (!counted || sums.connections == 0) {
        return std::nullopt;
    }
    return sums;
}

void emitStepTable(const StepSums& sums, const StepRun& run, std::string& out) {
    const double connections = static_cast<double>(sums.connections);
    double checkNs = 0;
    double allNs = 0;
    for (const StepSum& step : sums.steps) {
        (step.check ? checkNs : allNs) += step.totalNs / connections;
    }
    allNs += checkNs;
    const auto line = [&out](const std::string& text) { out += text + "\n"; };
    line(run.firstConnections
             ? "### Cost of each step of a first connection (timing build, means per connection)"
             : "### Cost of each step of a repeated PING (timing build, means per connection)");
    line("");
    line("| Step | What it does | Part | Times per connection | Mean µs | Share of the check |");
    line("|---|---|---|---|---|---|");
    for (const StepSum& step : sums.steps) {
        const auto what = whatEachStepDoes().find(step.name);
        const double mean = step.totalNs / connections;
        char times[32];
        std::snprintf(times, sizeof(times), "%.2f", static_cast<double>(step.count) / connections);
        line("| " + step.name + " | " +
             std::string(what != whatEachStepDoes().end() ? what->second : "") + " | " +
             (step.check ? "check" : "connection") + " | " + times + " | " + microseconds(mean) +
             " | " + (step.check ? percent(mean, checkNs) : std::string()) + " |");
    }
    line("| **the caller check** | every step above marked check | | | " + microseconds(checkNs) +
         " | 100 % |");
    line("| **the daemon's whole connection** | from `accept4` to the caches tidied | | | " +
         microseconds(allNs) + " | |");
    line("");
    if (run.firstConnections) {
        line("The daemon built with `QUILLFEN_STEP_TIMING` (`build-bench-timing/`), " +
             std::to_string(sums.connections) + " connections: " + std::to_string(run.pings) +
             " freshly installed copies of the small client (each signed anew: a new block of "
             "a known signer, a new inode), one PING each, and the RESTART that ends the run, "
             "under the scheduler's placement. Each step is summed as in the table above; the "
             "caches are tidied after each reply, so that step is not part of the round trip. "
             "The first connections' round trip, as the clients saw it: " +
             microseconds(run.pingMedian) + " µs median.");
    } else {
        line(
            "The daemon built with `QUILLFEN_STEP_TIMING` (`build-bench-timing/`), " +
            std::to_string(sums.connections) + " connections of the small client (" +
            std::to_string(run.pings) +
            " timed PINGs and their warm-up, the first connection's full check among them), "
            "client and daemon on CPU " +
            std::to_string(run.cpu) +
            ". Each step is the time from the step point before it to its own, summed by the "
            "daemon and written when RESTART ended it; a step taken more than once per connection "
            "(one per mapped file) or not on every one counts in full. The same loop's round trip, "
            "as the client saw it: " +
            microseconds(run.pingMedian) +
            " µs median (plain server: " + microseconds(run.plainMedian) + " µs).");
    }
    line("");
}

}  // namespace quillfen::bench
