// Forking clients into the daemon's mount namespace, optionally traced or as another user.
#include "support/client_process.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string_view>
#include <thread>
#include <utility>

namespace quillfen::testing {

namespace {

// Runs in the forked child: only async-signal-safe calls until exec.
[[noreturn]] void execClient(const DaemonNamespace& ns, int in, int out, int err,
                             const ClientOptions& options, char* const* argv) {
    if (!joinNamespace(ns)) {
        ::_exit(126);
    }
    if (options.runAs && (::setgroups(0, nullptr) != 0 || ::setgid(*options.runAs) != 0 ||
                          ::setuid(*options.runAs) != 0)) {
        ::_exit(126);
    }
    ::dup2(in, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    ::close_range(3, ~0U, 0);
    if (options.traced && ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
        ::_exit(126);
    }
    char* const envp[] = {nullptr};
    ::execve(argv[0], argv, envp);
    ::_exit(127);
}

// The first word that names a file of the checkout or of the build tree, or nothing. A test
// that runs such a file as another user passes only where the checkout happens to be open to
// everyone: it is refused here, wherever the checkout lies.
std::optional<std::string> wordInTree(const std::vector<std::string>& words) {
    const std::filesystem::path bin(QUILLFEN_BIN_DIR);
    const std::string trees[] = {
        bin.lexically_normal().parent_path().string(),
        std::filesystem::path(QUILLFEN_SOURCE_DIR).lexically_normal().string()};
    for (const std::string& word : words) {
        for (const std::string& tree : trees) {
            for (std::size_t at = word.find(tree); at != std::string::npos;
                 at = word.find(tree, at + 1)) {
                const std::size_t end = at + tree.size();
                if (end == word.size() || word[end] == '/') {
                    return word;
                }
            }
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> reachableCopy(const TempDir& dir, const std::string& file) {
    const std::string copy = dir.file(std::filesystem::path(file).filename().string());
    std::error_code error;
    std::filesystem::copy_file(file, copy, std::filesystem::copy_options::overwrite_existing,
                               error);
    if (error || ::chmod(copy.c_str(), 0755) != 0 || ::chmod(dir.path().c_str(), 0755) != 0) {
        ADD_FAILURE() << "cannot copy " << file << " to " << copy << ": "
                      << (error ? error.message() : std::strerror(errno));
        return std::nullopt;
    }
    return copy;
}

Client::Client(Client&& other) noexcept
    : pid(std::exchange(other.pid, -1)),
      traced(other.traced),
      in(std::move(other.in)),
      out(std::move(other.out)),
      err(std::move(other.err)) {}

Client::~Client() {
    killClient(*this);
}

void killClient(Client& client) {
    if (client.pid <= 0) {
        return;
    }
    ::kill(client.pid, SIGKILL);
    int status = 0;
    ::waitpid(client.pid, &status, 0);
    client.pid = -1;
}

std::jthread keepHolding(Client& holder) {
    const int in = holder.in.get();
    return std::jthread([in](const std::stop_token& stop) {
        while (!stop.stop_requested()) {
            if (writeAll(in, " ") != 0) {
                return;
            }
            for (int step = 0; step < 10 && !stop.stop_requested(); ++step) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
    });
}

Client startClient(const Daemon& daemon, const std::string& binary,
                   const std::vector<std::string>& args, const ClientOptions& options) {
    // A client that died before reading its stdin must not kill the test with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    Client client;
    client.traced = options.traced;
    std::vector<std::string> words{binary};
    words.insert(words.end(), args.begin(), args.end());
    if (options.runAs) {
        if (const std::optional<std::string> word = wordInTree(words)) {
            ADD_FAILURE() << "a client run as uid " << *options.runAs << " names " << *word
                          << ", in the checkout or the build tree, which that user may not "
                             "enter: run it from a reachableCopy";
            return client;
        }
    }
    const DaemonNamespace ns = openNamespace(daemon.pid);
    int in[2];
    int out[2];
    int err[2];
    if (!ns.mount.valid() || ::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "cannot prepare a client of daemon " << daemon.pid << ": "
                      << std::strerror(errno);
        return client;
    }
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid == 0) {
        execClient(ns, in[0], out[1], err[1], options, argv.data());
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    client.in.reset(in[1]);
    client.out.reset(out[0]);
    client.err.reset(err[0]);
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return client;
    }
    client.pid = pid;
    return client;
}

ClientResult finishClient(Client& client, Seconds timeout) {
    ClientResult result;
    client.in.reset();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool outOpen = client.out.valid();
    bool errOpen = client.err.valid();
    while (std::chrono::steady_clock::now() < deadline) {
        if (outOpen) {
            outOpen = readAvailable(client.out.get(), result.out, std::chrono::milliseconds(10));
        }
        if (errOpen) {
            errOpen = readAvailable(client.err.get(), result.err, std::chrono::milliseconds(10));
        }
        if (client.pid <= 0) {
            if (!outOpen && !errOpen) {
                return result;
            }
            continue;
        }
        int status = 0;
        const pid_t done = ::waitpid(client.pid, &status, WNOHANG);
        if (done != client.pid) {
            if (!outOpen && !errOpen) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            continue;
        }
        if (WIFSTOPPED(status)) {
            // The tracer's part: let the client run on, handing it any real signal.
            const int signal = WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
            ::ptrace(PTRACE_CONT, client.pid, nullptr,
                     reinterpret_cast<void*>(static_cast<long>(signal)));
            continue;
        }
        result.exitStatus = decodeWaitStatus(status);
        client.pid = -1;
    }
    return result;
}

ClientResult runClient(const Daemon& daemon, const std::string& binary,
                       const std::vector<std::string>& args, const std::string& input,
                       const ClientOptions& options) {
    Client client = startClient(daemon, binary, args, options);
    if (!input.empty()) {
        writeAll(client.in.get(), input);
    }
    return finishClient(client);
}

void expectClientRuns(const Daemon& daemon, const std::string& binary,
                      const std::vector<ClientCase>& cases) {
    for (const ClientCase& c : cases) {
        const ClientResult result = runClient(daemon, binary, c.args);
        EXPECT_EQ(result.out, c.out) << c.name;
        EXPECT_EQ(result.err, c.err) << c.name;
        EXPECT_EQ(result.exitStatus, c.exitStatus) << c.name;
    }
}

}  // namespace quillfen::testing
