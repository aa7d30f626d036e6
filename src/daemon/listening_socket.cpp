// Creating the listening socket: unlink, socket, bind, chmod 0666, listen.
#include "daemon/listening_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/log.h"
#include "util/unique_fd.h"

namespace quillfen {

namespace {

// The longest path that still leaves a terminating zero inside sun_path on every
// platform we build for (Darwin's sun_path has 104 bytes, Linux's 108).
constexpr std::size_t kMaxSocketPathBytes = 103;
constexpr int kListenBacklog = 5;

void logErrno(std::string_view what, int error) {
    logMessage(std::string(what) + " a échoué, errno " + std::to_string(error));
}

}  // namespace

int createListeningSocket(std::string_view path) {
    const std::string cPath(path);
    // A stale file, socket or not, would make bind fail with EADDRINUSE; a removal that
    // fails shows up as the bind error below.
    ::unlink(cPath.c_str());

    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    if (!fd.valid()) {
        logErrno("socket()", errno);
        return -1;
    }

    sockaddr_un address;
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    if (cPath.size() > kMaxSocketPathBytes) {
        logMessage("chemin du socket trop long");
        return -1;
    }
    std::memcpy(address.sun_path, cPath.data(), cPath.size());

    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        logErrno("bind()", errno);
        return -1;
    }
    // Every local user may connect; the caller check decides who is served.
    ::chmod(cPath.c_str(), 0666);
    if (::listen(fd.get(), kListenBacklog) != 0) {
        logErrno("listen()", errno);
        return -1;
    }
    return fd.release();
}

}  // namespace quillfen
