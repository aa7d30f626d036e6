// The command table and its fixed replies; exec requests go to processExecRequest.
#include "protocol/connection_handler.h"

#include <cstdlib>
#include <string>
#include <utility>

#include "base/constants.h"
#include "base/log.h"
#include "caller/caller_check.h"
#include "exec/exec_request.h"
#include "protocol/request_line.h"
#include "util/unique_fd.h"

namespace quillfen {

namespace {

[[noreturn]] void restart(UniqueFd connection, const StepTimes* times) {
    logMessage("redémarrage demandé par Quillfen (version " + std::string(kHelperVersion) + ")");
    sendResponse(connection.get(), "OK", kWriteTimeoutSeconds);
    connection.reset();
    // The sums go with the process: the timing build writes them first.
    writeStepTimes(times);
    // The listening socket, the requirement and the socket file go with the process;
    // whatever started the daemon starts it again.
    std::exit(0);
}

}  // namespace

void handleClient(int fd, const platform::Requirement& requirement,
                  platform::VerificationCaches* caches, uid_t ownUid, StepTimes* times) {
    UniqueFd connection(fd);
    // Before any send, refused callers included: one write blocked on a client that
    // stops reading would otherwise hold the single-threaded daemon for good.
    setWriteTimeout(connection.get(), kWriteTimeoutSeconds);
    markStep(times, "setWriteTimeout");

    // Nothing is read from a caller that fails the check.
    if (!isAuthorizedClient(connection.get(), requirement, caches, times)) {
        sendResponse(connection.get(), "ERROR unauthorized", kWriteTimeoutSeconds);
        markStep(times, "sendResponse");
        return;
    }

    // The line's own deadline runs from here, the end of the caller check.
    setReadTimeout(connection.get(), kReadTimeoutSeconds);
    markStep(times, "setReadTimeout");
    const std::optional<std::string> line = readRequest(connection.get(), kReadTimeoutSeconds);
    markStep(times, "readRequest");
    if (!line) {
        sendResponse(connection.get(), "ERROR invalid request", kWriteTimeoutSeconds);
        markStep(times, "sendResponse");
        return;
    }

    std::string reply;
    if (line->starts_with('{')) {
        reply = processExecRequest(*line);
    } else if (*line == "PING") {
        reply = "PONG uid=" + std::to_string(ownUid);
    } else if (*line == "VERSION") {
        reply = "OK " + std::string(kHelperVersion);
    } else if (*line == "RESTART") {
        restart(std::move(connection), times);
    } else {
        reply = "ERROR unknown request";
    }
    // The reply's making (an exec's tool run included) goes with its sending.
    sendResponse(connection.get(), reply, kWriteTimeoutSeconds);
    markStep(times, "sendResponse");
}

}  // namespace quillfen
