// Starting the daemon under test for a test, and reaching it from the test process.
#include "support/daemon_process.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <utility>

namespace quillfen::testing {

Daemon startDaemon(const DaemonOptions& options) {
    return startDaemonWith({.staleSocketFile = options.staleSocketFile,
                            .privatePidNamespace = options.privatePidNamespace,
                            .withoutPeerPidfd = options.withoutPeerPidfd});
}

Daemon startDaemonWith(const LaunchOptions& options) {
    Launch launch = launchDaemon(options);
    if (!launch.failure.empty()) {
        ADD_FAILURE() << launch.failure;
    }
    return std::move(launch.daemon);
}

std::string socketPathFromOutside(const Daemon& daemon) {
    return "/proc/" + std::to_string(daemon.pid) + "/root/run/quillfen.helper.sock";
}

UniqueFd connectRaw(const Daemon& daemon) {
    const std::string path = socketPathFromOutside(daemon);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        ADD_FAILURE() << "connect " << path << ": " << std::strerror(errno);
        return UniqueFd();
    }
    return fd;
}

std::string callerCheckLines(const std::string& log) {
    std::istringstream lines(log);
    std::string line;
    std::string found;
    while (std::getline(lines, line)) {
        if (line.find("appelant refusé") != std::string::npos ||
            line.find("jeton d'audit indisponible") != std::string::npos) {
            found += line + "\n";
        }
    }
    return found;
}

}  // namespace quillfen::testing
