// Start-up in its fixed order, then the accept loop that serves one client at a time.
#include "daemon/startup.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <optional>
#include <string>

#include "caller/caller_check.h"
#include "daemon/constants.h"
#include "daemon/listening_socket.h"
#include "daemon/log.h"
#include "platform/verification_caches.h"
#include "protocol/connection_handler.h"

namespace quillfen {

int listenFD = -1;

int runDaemon(std::string_view requirementText, std::string_view socketPath) {
    // A write to a vanished client must fail with EPIPE instead of ending the daemon.
    std::signal(SIGPIPE, SIG_IGN);

    // Compiled before the socket path is touched, so a bad requirement leaves an old
    // socket file in place.
    std::optional<platform::RequirementRef> requirement = makeClientRequirement(requirementText);
    if (!requirement || !*requirement) {
        return 1;
    }

    listenFD = createListeningSocket(socketPath);
    if (listenFD < 0) {
        return 1;
    }

    logMessage("version " + std::string(kHelperVersion) + " à l'écoute sur " +
               std::string(socketPath) + ", uid " + std::to_string(::getuid()) +
               ", contrôle de l'appelant actif");
    // Owned here for the daemon's life, like the requirement. Made after the signal
    // dispositions are settled: it installs the lease-break handler.
    platform::VerificationCaches caches = platform::makeVerificationCaches();
    acceptLoop(**requirement, &caches);
}

void acceptLoop(const platform::Requirement& requirement, platform::VerificationCaches* caches) {
    for (;;) {
        // Close-on-exec from the start: tools are spawned with every inherited
        // descriptor closed anyway, this keeps the connection out of any other exec.
        const int fd = ::accept4(listenFD, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            handleClient(fd, requirement, caches);
            // After the reply: freeing a kept file deleted meanwhile delays no caller.
            if (caches != nullptr) {
                platform::tidyVerificationCaches(caches);
            }
            continue;
        }
        const int error = errno;
        if (error == EINTR) {
            continue;
        }
        logMessage("accept() a échoué, errno " + std::to_string(error));
        ::sleep(1);
    }
}

}  // namespace quillfen
