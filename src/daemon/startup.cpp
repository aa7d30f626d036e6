// Start-up in its fixed order, then the accept loop that serves one client at a time.
#include "daemon/startup.h"

#include <openssl/crypto.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>

#include "caller/caller_check.h"
#include "daemon/constants.h"
#include "daemon/listening_socket.h"
#include "daemon/log.h"
#include "exec/process_tree.h"
#include "platform/security.h"
#include "protocol/connection_handler.h"

namespace quillfen {

int listenFD = -1;

namespace {

// Whatever started the daemon may have left signals ignored or blocked (service managers
// and shells do): with SIGCHLD ignored the kernel reaps tools before waitpid sees them, and
// a blocked SIGTERM would no longer end the daemon. Ignored dispositions and the mask also
// pass on to every tool. SIGKILL and SIGSTOP refuse the call, and so does glibc for the two
// signals it keeps for its threads (32 and 33); that is harmless.
void resetSignalState() {
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber) {
        ::sigaction(signalNumber, &byDefault, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace

int runDaemon(std::string_view requirementText, std::string_view socketPath) {
    // The daemon reads no environment, and nothing it calls may either: OpenSSL would take
    // OPENSSL_CONF, OPENSSL_MODULES and the like from it. Tools get a fixed one of their own.
    ::clearenv();
    // Before any other OpenSSL call: the verdict on a caller must not depend on a
    // configuration file that could, for instance, load only the null provider.
    ::OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);

    resetSignalState();
    // A write to a vanished client must fail with EPIPE instead of ending the daemon.
    std::signal(SIGPIPE, SIG_IGN);
    // What a tool leaves behind is re-parented to the daemon rather than to init, so that
    // a time-out can find and end all of it (Linux 3.4).
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);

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

    // Owned here for the daemon's life, like the requirement. Made after the signal
    // dispositions are settled, since it installs the lease-break handler, and before the
    // start line, so that a daemon that says it listens already holds what it holds idle.
    const platform::VerificationCachesRef caches = platform::makeVerificationCaches();
    logMessage("version " + std::string(kHelperVersion) + " à l'écoute sur " +
               std::string(socketPath) + ", uid " + std::to_string(::getuid()) +
               ", contrôle de l'appelant actif");
    acceptLoop(**requirement, caches.get());
}

void acceptLoop(const platform::Requirement& requirement, platform::VerificationCaches* caches) {
    for (;;) {
        // Close-on-exec from the start: tools are spawned with every inherited
        // descriptor closed anyway, this keeps the connection out of any other exec.
        const int fd = ::accept4(listenFD, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            // Processes that tools left behind end while the daemon waits in accept; each
            // is reaped at the next connection at the latest, so no zombie piles up.
            reapInheritedChildren(0);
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
