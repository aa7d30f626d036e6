// Whether a process holds the other end of a connection: the peer socket's inode from the
// kernel's socket diagnostics, and the process's descriptor table as /proc shows it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/linux/proc_files.h"
#include "platform/security.h"
#include "util/errno_or.h"
#include "util/unique_fd.h"

namespace quillfen::platform {

// A NETLINK_SOCK_DIAG socket kept open across queries, since making and closing one costs
// more than the query itself; each query's reply is told from any other by its sequence.
struct SocketDiagnostics {
    UniqueFd socket;
    std::uint32_t sequence = 0;
};

// A new NETLINK_SOCK_DIAG socket, close-on-exec, in *socket (whatever it held is closed):
// 0, or -errno with *socket invalid when none can be had.
int openSocketDiagnostics(UniqueFd* socket);

// The inode of the socket at the other end of a connected Unix socket, asked of
// NETLINK_SOCK_DIAG (UNIX_DIAG_PEER); 0 once that end is closed everywhere. The errno of the
// failure when the kernel cannot be asked or does not know the socket (EPROTO for a reply
// that is not what the kernel sends). Through `held`
// when given, which is opened, or opened again after a failure, as needed; through a
// socket of its own otherwise.
ErrnoOr<std::uint32_t> peerSocketInode(int connectionFd, SocketDiagnostics* held = nullptr);

// The two lines of /proc/<pid>/fdinfo/<n> that tell which open file a descriptor is and
// how it is held.
struct DescriptorInfo {
    std::uint32_t flags = 0;  // "flags:", octal: the open flags, O_CLOEXEC included
    std::uint64_t inode = 0;  // "ino:", decimal
};

// Both fields from the text of an fdinfo file; nothing when either is missing, repeated or
// malformed.
std::optional<DescriptorInfo> parseDescriptorInfo(std::string_view text);

// Judges how `process` holds the socket with inode socketInode, in its descriptor table (listed
// through the process's held fd directory, the fdinfo of the descriptor that holds it read
// through its held one) and in those of its threads that have one of their own, reading
// at most maxDescriptors entries of them all: kStatusSuccess when it holds it, and only
// through close-on-exec descriptors; kStatusGuestInvalid when one of them is not
// close-on-exec (it survived an exec, so the code running now did not open it);
// kStatusNoSuchCode when it does not hold it or a table cannot be read; kStatusTooBig
// when the tables have more entries than maxDescriptors; kStatusInternalError when the daemon
// has no descriptor left to read them.
OSStatus checkHoldsSocket(ProcessRef* process, std::uint32_t socketInode,
                          std::size_t maxDescriptors);

}  // namespace quillfen::platform
