// quillfen-helper-check: why the daemon would refuse a running process. Runs the daemon's own
// caller check on the process a pid names, prints what each step looked at and found, and ends
// with the line the daemon would log. Run as root, as the daemon runs.
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "base/constants.h"
#include "base/log.h"
#include "caller/caller_check.h"
#include "platform/security.h"

namespace {

using namespace quillfen;

constexpr int kExitServed = 0;
constexpr int kExitRefused = 1;
constexpr int kExitUsage = 2;

#ifdef QUILLFEN_DEVELOPMENT_BUILD
constexpr const char* kUsage =
    "usage : quillfen-helper-check [--anchor PEM] PID\n"
    "        quillfen-helper-check --help | --version\n";
#else
constexpr const char* kUsage =
    "usage : quillfen-helper-check PID\n"
    "        quillfen-helper-check --help | --version\n";
#endif

// --help adds what the tool does; the manual page quillfen-helper-check(8) says the same.
constexpr const char* kHelp =
    "\n"
    "Fait sur le processus PID le contrôle de l'appelant du démon, le même code dans le même\n"
    "ordre, et dit pour chaque étape ce qu'elle a regardé et trouvé ; s'arrête où le démon\n"
    "s'arrêterait et finit par la ligne que le démon écrirait dans son journal. Les étapes qui\n"
    "demandent la connexion (le socket du pair, qui la tient) sont sautées. À lancer en root.\n"
#ifdef QUILLFEN_DEVELOPMENT_BUILD
    "--anchor PEM  juge les signatures d'après les certificats de PEM plutôt que d'après les\n"
    "              ancres de cette version (construction de développement seulement).\n"
#endif
    "\n"
    "Statut de sortie : 0 le démon servirait le processus, 1 il le refuserait, 2 usage.\n";

int usage() {
    std::fputs(kUsage, stderr);
    return kExitUsage;
}

int help() {
    std::fputs(kUsage, stdout);
    std::fputs(kHelp, stdout);
    return kExitServed;
}

int version() {
    std::printf("quillfen-helper-check (QuillfenHelper) %.*s\n",
                static_cast<int>(kHelperVersion.size()), kHelperVersion.data());
    return kExitServed;
}

void report(const std::string& message) {
    std::fprintf(stderr, "quillfen-helper-check: %s\n", message.c_str());
}

// A pid as the kernel writes one: decimal digits, 1 to INT_MAX.
std::optional<pid_t> parsePid(std::string_view text) {
    int pid = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (text.empty() || text.front() < '0' || text.front() > '9' || ec != std::errc{} ||
        end != text.data() + text.size() || pid <= 0) {
        return std::nullopt;
    }
    return static_cast<pid_t>(pid);
}

// The caches the check runs with: the build's anchors, or those of anchorPath.
platform::VerificationCachesRef makeCaches(const std::optional<std::string>& anchorPath) {
    if (!anchorPath) {
        return platform::makeVerificationCaches();
    }
    std::ifstream in(*anchorPath, std::ios::binary);
    if (!in.is_open()) {
        report(*anchorPath + " : " + std::strerror(errno));
        return nullptr;
    }
    const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        report(*anchorPath + " : lecture impossible");
        return nullptr;
    }
    return platform::makeVerificationCachesTrusting(pem);
}

void printStep(const platform::CheckStep& step) {
    std::string line = std::string(step.name) + " : " + step.finding;
    if (step.status != platform::kStatusSuccess) {
        line += " (OSStatus " + std::to_string(step.status) + ")";
    }
    std::printf("%s\n", line.c_str());
}

int check(pid_t pid, const std::optional<std::string>& anchorPath) {
    const std::optional<platform::RequirementRef> requirement =
        makeClientRequirement(kClientRequirementText);
    if (!requirement || !*requirement) {
        return kExitRefused;
    }
    platform::VerificationCachesRef caches = makeCaches(anchorPath);
    if (!caches) {
        return kExitUsage;
    }
    platform::CheckSteps steps;
    steps.withoutConnection = true;
    const platform::AuditToken token = platform::makeProcessAuditToken(pid, caches.get(), &steps);
    const std::optional<std::string> refusal =
        refusalOfToken(token, **requirement, caches.get(), &steps);
    for (const platform::CheckStep& step : steps.steps) {
        printStep(step);
    }
    if (refusal) {
        std::fputs(logLine(*refusal).c_str(), stdout);
        return kExitRefused;
    }
    std::printf("servi : le démon servirait ce processus, la connexion mise à part\n");
    return kExitServed;
}

}  // namespace

int main(int argc, char** argv) {
    const option options[] = {
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
#ifdef QUILLFEN_DEVELOPMENT_BUILD
        {"anchor", required_argument, nullptr, 'a'},
#endif
        {nullptr, 0, nullptr, 0},
    };
    std::optional<std::string> anchorPath;
    opterr = 0;  // the usage says it
    for (int c; (c = ::getopt_long(argc, argv, "+hV", options, nullptr)) != -1;) {
        switch (c) {
            case 'h':
                return help();
            case 'V':
                return version();
            case 'a':
                anchorPath = optarg;
                break;
            default:
                return usage();
        }
    }
    if (argc - optind != 1) {
        return usage();
    }
    const std::optional<pid_t> pid = parsePid(argv[optind]);
    if (!pid) {
        report(std::string("PID invalide : ") + argv[optind]);
        return usage();
    }
    if (::geteuid() != 0) {
        report("à lancer en root, comme le démon : le contrôle lit /proc/PID/map_files");
        return kExitUsage;
    }
    return check(*pid, anchorPath);
}
