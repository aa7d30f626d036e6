// Start-up in its fixed order, then the accept loop that serves one client at a time.
#include "daemon/startup.h"

#include <openssl/crypto.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <optional>
#include <string>

#include "base/constants.h"
#include "base/log.h"
#include "base/step_times.h"
#include "caller/caller_check.h"
#include "daemon/listening_socket.h"
#include "platform/process_control.h"
#include "platform/security.h"
#include "protocol/connection_handler.h"
#include "util/unique_fd.h"

namespace quillfen {

int listenFD = -1;

namespace {

// SIGCHLD as a descriptor (signalfd, Linux 2.6.22), so that the accept loop wakes for a
// leftover that ends as it does for a connection and reaps it at once, with no handler. The
// signal is blocked first, or it would be delivered rather than queued; tools are spawned
// with an empty mask all the same. Invalid when it cannot be made (a very low descriptor
// limit): SIGCHLD then stays unblocked, and leftovers are reaped at each connection.
UniqueFd watchChildEnds() {
    sigset_t childEnds;
    sigemptyset(&childEnds);
    sigaddset(&childEnds, SIGCHLD);
    if (::sigprocmask(SIG_BLOCK, &childEnds, nullptr) != 0) {
        return UniqueFd();
    }
    UniqueFd events(::signalfd(-1, &childEnds, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!events.valid()) {
        ::sigprocmask(SIG_UNBLOCK, &childEnds, nullptr);
    }
    return events;
}

// Empties the queue of SIGCHLD events; each says only that some child changed state.
void drainChildEnds(int events) {
    signalfd_siginfo info[8];
    while (::read(events, info, sizeof(info)) > 0) {
    }
}

// Waits until a connection is there to accept, reaping every leftover that ends meanwhile and
// letting go of the process kept from the last connection once it ends, so that what is kept
// of a client does not outlive it. With neither to wait for (no signalfd, nothing kept), or
// when poll itself fails, accept4 is left to wait as before.
void waitForConnection(int childEnds, platform::VerificationCaches* caches) {
    for (;;) {
        const int peerEnd = platform::keptPeerEnd(*caches);
        if (childEnds < 0 && peerEnd < 0) {
            return;
        }
        pollfd waits[3] = {{listenFD, POLLIN, 0}, {childEnds, POLLIN, 0}, {peerEnd, POLLIN, 0}};
        if (::poll(waits, peerEnd >= 0 ? 3 : 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if ((waits[1].revents & POLLIN) != 0) {
            drainChildEnds(childEnds);
            platform::reapInheritedChildren(0);
        }
        if ((waits[2].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) != 0) {
            platform::releaseEndedPeer(caches);
        }
        if ((waits[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
            return;
        }
    }
}

// Accepts connections on listenFD one after another; never returns.
[[noreturn]] void acceptLoop(const platform::Requirement& requirement,
                             platform::VerificationCaches* caches, int childEnds, uid_t ownUid) {
    // Empty unless the timing build: what each step of the connections has cost.
    StepTimes times;
    for (;;) {
        waitForConnection(childEnds, caches);
        startStepClock(&times);
        // Close-on-exec from the start: tools are spawned with every inherited
        // descriptor closed anyway, this keeps the connection out of any other exec.
        const int fd = platform::acceptConnection(listenFD);
        if (fd >= 0) {
            // Without the signalfd, leftovers are reaped here, at each connection. With it the
            // wait above has reaped every one that ended before it returned: the signal of one
            // that ends while a connection is served stays pending for the next wait.
            markStep(&times, "acceptConnection");
            if (childEnds < 0) {
                platform::reapInheritedChildren(0);
                markStep(&times, "reapInheritedChildren");
            }
            handleClient(fd, requirement, caches, ownUid, &times);
            markStep(&times, "close");
            // After the reply: freeing a kept file deleted meanwhile delays no caller.
            platform::tidyVerificationCaches(caches);
            markStep(&times, "tidyVerificationCaches");
            countConnection(&times);
            continue;
        }
        const int error = -fd;
        if (error == EINTR) {
            continue;
        }
        // What the caches keep must never cost the daemon its callers: with the limit lowered
        // while it ran, they may hold the numbers accept needs.
        if (error == EMFILE || error == ENFILE) {
            platform::dropVerificationCaches(caches);
        }
        logMessage("accept() a échoué, errno " + std::to_string(error));
        ::sleep(1);
    }
}

}  // namespace

int runDaemon(std::string_view requirementText, std::string_view socketPath) {
    // First: with the environment cleared, OpenSSL cannot take OPENSSL_CONF, OPENSSL_MODULES
    // and the like from it. Tools get a fixed one of their own.
    platform::prepareDaemonProcess();
    // Before any other OpenSSL call: the verdict on a caller must not depend on a
    // configuration file that could, for instance, load only the null provider.
    ::OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);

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
    // Held for the daemon's life, like the listening socket; made after it, so that a limit
    // that leaves no descriptor to spare fails at accept as before, not at the socket.
    const UniqueFd childEnds = watchChildEnds();
    // The daemon never changes its credentials: asked once.
    const uid_t ownUid = ::getuid();
    logMessage("version " + std::string(kHelperVersion) + " à l'écoute sur " +
               std::string(socketPath) + ", uid " + std::to_string(ownUid) +
               ", contrôle de l'appelant actif");
    acceptLoop(**requirement, caches.get(), childEnds.get(), ownUid);
}

}  // namespace quillfen
