// Whether a process holds the other end of a connection. The peer token names a process by
// pid and start time, and neither changes across an exec: holding the connection through a
// close-on-exec descriptor is what ties the code running now to the code that connected.
#include "platform/linux/socket_holder.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "platform/linux/caches/descriptor_budget.h"
#include "platform/linux/proc_files.h"
#include "platform/linux/syscalls.h"
#include "util/unique_fd.h"

namespace quillfen::platform {
namespace {

// An fdinfo file of a socket is four short lines; this leaves room for any the kernel adds.
constexpr std::size_t kMaxDescriptorInfoSize = 4096;
// A kept diagnostics socket is read this many datagrams deep for the reply it waits for.
constexpr std::size_t kMaxDiagnosticsReplies = 8;

// The fdinfo text of `descriptor` below baseFd: through the descriptor that `held` keeps for
// the leader's table, which follows the number asked for, or opened for this read alone.
ErrnoOr<std::string> readDescriptorInfo(int baseFd, const char* descriptor, ProcessRef* held) {
    const std::string path = std::string("fdinfo/") + descriptor;
    if (held == nullptr) {
        return readProcText(baseFd, path.c_str(), kMaxDescriptorInfoSize, FileEnd::shortRead);
    }
    if (held->descriptorNumber != descriptor) {
        held->descriptorInfo.reset();
        held->descriptorNumber = descriptor;
    }
    return readHeldProcText(baseFd, path.c_str(), &held->descriptorInfo, kMaxDescriptorInfoSize);
}

// The verdict on one descriptor that names the socket.
OSStatus judgeHolding(int baseFd, const char* descriptor, std::uint32_t socketInode,
                      ProcessRef* held) {
    const ErrnoOr<std::string> read = readDescriptorInfo(baseFd, descriptor, held);
    if (!read.value && isOutOfDescriptors(read.error)) {
        return kStatusInternalError;
    }
    const std::optional<std::string>& text = read.value;
    const std::optional<DescriptorInfo> info = text ? parseDescriptorInfo(*text) : std::nullopt;
    // The inode again: the descriptor may have been closed and its number reused meanwhile.
    if (!info || info->inode != socketInode) {
        return kStatusNoSuchCode;
    }
    return (info->flags & O_CLOEXEC) != 0 ? kStatusSuccess : kStatusGuestInvalid;
}

// What the scan of a process's descriptor tables has found so far, counted across them all.
struct TableScan {
    const std::string& wanted;  // the link text "socket:[INODE]"
    std::uint32_t inode = 0;
    std::size_t maxDescriptors = 0;
    std::size_t seen = 0;
    bool held = false;
};

// One descriptor table, listed through tableFd from where it stands (the fd directory below
// baseFd: /proc/<pid> for the leader's, /proc/<pid>/task/<tid> for a thread's own), with the
// fdinfo files below baseFd, kept in `held` for the leader's: kStatusSuccess while every
// descriptor holding the socket does so close-on-exec, or the refusal.
OSStatus scanTable(int baseFd, int tableFd, ProcessRef* held, TableScan* scan) {
    std::array<char, 64> target;
    OSStatus verdict = kStatusSuccess;
    const int listed = forEachProcEntry(tableFd, [&](const char* descriptor) {
        if (++scan->seen > scan->maxDescriptors) {
            verdict = kStatusTooBig;
            return false;
        }
        const ssize_t n = ::readlinkat(tableFd, descriptor, target.data(), target.size());
        if (n < 0) {
            // Closed since the directory was read: nothing; anything else: refused.
            verdict = errno == ENOENT ? kStatusSuccess : kStatusNoSuchCode;
            return verdict == kStatusSuccess;
        }
        if (std::string_view(target.data(), static_cast<std::size_t>(n)) != scan->wanted) {
            return true;
        }
        // Every descriptor that holds it counts: one that crossed an exec is enough to refuse.
        verdict = judgeHolding(baseFd, descriptor, scan->inode, held);
        scan->held = true;
        return verdict == kStatusSuccess;
    });
    return listed == 0 ? verdict : kStatusNoSuchCode;
}

// The fd directory below baseFd, opened into *table unless it holds it already: 0, or the
// status of the failure.
OSStatus openTable(int baseFd, UniqueFd* table) {
    if (!table->valid()) {
        table->reset(::openat(baseFd, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!table->valid()) {
            return isOutOfDescriptors(errno) ? kStatusInternalError : kStatusNoSuchCode;
        }
    }
    return kStatusSuccess;
}

// One query through diagFd, for the socket with inode `inode`, told by `sequence`.
ErrnoOr<std::uint32_t> askPeerOf(int diagFd, std::uint32_t inode, std::uint32_t sequence) {
    struct {
        nlmsghdr header;
        unix_diag_req body;
    } request{};
    request.header.nlmsg_len = sizeof(request);
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = sequence;
    request.body.sdiag_family = AF_UNIX;
    request.body.udiag_states = ~0u;
    request.body.udiag_ino = inode;
    request.body.udiag_show = UDIAG_SHOW_PEER;
    request.body.udiag_cookie[0] = ~0u;  // no cookie: look the socket up by inode alone
    request.body.udiag_cookie[1] = ~0u;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(diagFd, &request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof(kernel)) != static_cast<ssize_t>(sizeof(request))) {
        return failedWith<std::uint32_t>(errno);
    }
    // The kernel answers within sendto, so the reply is queued already: never wait for one.
    // A kept socket may hold the reply to an earlier query that was not read: passed over.
    alignas(nlmsghdr) std::array<char, 8192> reply;
    for (std::size_t datagrams = 0; datagrams < kMaxDiagnosticsReplies; ++datagrams) {
        sockaddr_nl from{};
        socklen_t fromLength = sizeof(from);
        ssize_t length = -1;
        do {
            length = ::recvfrom(diagFd, reply.data(), reply.size(), MSG_DONTWAIT,
                                reinterpret_cast<sockaddr*>(&from), &fromLength);
        } while (length < 0 && errno == EINTR);
        if (length < 0) {
            // No reply queued: the kernel did not answer as it does.
            const int error = errno;
            return failedWith<std::uint32_t>(error == EAGAIN || error == EWOULDBLOCK ? EPROTO
                                                                                     : error);
        }
        if (from.nl_pid != 0) {
            return failedWith<std::uint32_t>(EPROTO);
        }
        const std::size_t received = static_cast<std::size_t>(length);
        for (std::size_t offset = 0; offset + sizeof(nlmsghdr) <= received;) {
            const auto* message = reinterpret_cast<const nlmsghdr*>(reply.data() + offset);
            if (message->nlmsg_len < sizeof(nlmsghdr) || message->nlmsg_len > received - offset) {
                break;
            }
            offset += NLMSG_ALIGN(message->nlmsg_len);
            if (message->nlmsg_seq != sequence) {
                continue;
            }
            if (message->nlmsg_type == NLMSG_ERROR) {
                const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
                return failedWith<std::uint32_t>(
                    message->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && error->error < 0
                        ? -error->error
                        : EPROTO);
            }
            if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                message->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) {
                continue;
            }
            const auto* answer = static_cast<const unix_diag_msg*>(NLMSG_DATA(message));
            if (answer->udiag_ino != inode) {
                continue;
            }
            // The peer attribute is left out when the socket has no peer any more.
            std::uint32_t peer = 0;
            const char* attributes = reinterpret_cast<const char*>(answer + 1);
            const std::size_t attributesLength =
                message->nlmsg_len - NLMSG_LENGTH(sizeof(unix_diag_msg));
            for (std::size_t at = 0; at + sizeof(rtattr) <= attributesLength;) {
                const auto* attribute = reinterpret_cast<const rtattr*>(attributes + at);
                if (attribute->rta_len < sizeof(rtattr) ||
                    attribute->rta_len > attributesLength - at) {
                    break;
                }
                at += RTA_ALIGN(attribute->rta_len);
                if (attribute->rta_type == UNIX_DIAG_PEER &&
                    RTA_PAYLOAD(attribute) >= sizeof(std::uint32_t)) {
                    std::memcpy(&peer, RTA_DATA(attribute), sizeof(peer));
                }
            }
            return ErrnoOr<std::uint32_t>{peer, 0};
        }
    }
    return failedWith<std::uint32_t>(EPROTO);
}

}  // namespace

int openSocketDiagnostics(UniqueFd* socket) {
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    const int error = fd < 0 ? errno : 0;
    socket->reset(fd);
    return -error;
}

ErrnoOr<std::uint32_t> peerSocketInode(int connectionFd, SocketDiagnostics* held) {
    struct stat connection {};
    if (::fstat(connectionFd, &connection) != 0) {
        return failedWith<std::uint32_t>(errno);
    }
    if (!S_ISSOCK(connection.st_mode)) {
        return failedWith<std::uint32_t>(ENOTSOCK);
    }
    const auto inode = static_cast<std::uint32_t>(connection.st_ino);
    if (held == nullptr) {
        UniqueFd own;
        const int opened = openSocketDiagnostics(&own);
        return opened == 0 ? askPeerOf(own.get(), inode, 0) : failedWith<std::uint32_t>(-opened);
    }
    // A kept socket that failed is made again once: whatever went wrong with it must not
    // refuse every later caller.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!held->socket.valid() || attempt > 0) {
            if (const int opened = openSocketDiagnostics(&held->socket); opened != 0) {
                return failedWith<std::uint32_t>(-opened);
            }
        }
        ErrnoOr<std::uint32_t> peer = askPeerOf(held->socket.get(), inode, ++held->sequence);
        if (peer.value || attempt > 0) {
            return peer;
        }
    }
    return failedWith<std::uint32_t>(EPROTO);
}

std::optional<DescriptorInfo> parseDescriptorInfo(std::string_view text) {
    const std::optional<std::string_view> flags = lineValue(text, "flags:", RepeatedKey::refused);
    const std::optional<std::string_view> inode = lineValue(text, "ino:", RepeatedKey::refused);
    if (!flags || !inode) {
        return std::nullopt;
    }
    const std::optional<std::uint32_t> flagBits = parseNumber<std::uint32_t>(*flags, 8);
    const std::optional<std::uint64_t> inodeNumber = parseNumber<std::uint64_t>(*inode, 10);
    if (!flagBits || !inodeNumber) {
        return std::nullopt;
    }
    return DescriptorInfo{*flagBits, *inodeNumber};
}

OSStatus checkHoldsSocket(ProcessRef* process, std::uint32_t socketInode,
                          std::size_t maxDescriptors) {
    if (socketInode == 0) {
        return kStatusNoSuchCode;
    }
    const int procDirFd = process->procDir.get();
    const pid_t pid = process->pid;
    const std::string wanted = "socket:[" + std::to_string(socketInode) + "]";
    TableScan scan{wanted, socketInode, maxDescriptors};
    UniqueFd ownTable;
    UniqueFd* const table = process->keepsFiles ? &process->descriptors : &ownTable;
    // A table held since an earlier check is listed again from its start: the kernel lists it
    // as it is at each read.
    const bool listedBefore = table->valid();
    if (const OSStatus opened = openTable(procDirFd, table); opened != kStatusSuccess) {
        return opened;
    }
    if (listedBefore && ::lseek(table->get(), 0, SEEK_SET) != 0) {
        return kStatusNoSuchCode;
    }
    if (const OSStatus leader =
            scanTable(procDirFd, table->get(), process->keepsFiles ? process : nullptr, &scan);
        leader != kStatusSuccess) {
        return leader;
    }
    // A thread that called unshare(CLONE_FILES) has a table of its own, which may hold the
    // connection, through any kind of descriptor; each such table is scanned too, within the
    // same bound. kcmp (Linux 3.5, CONFIG_KCMP) tells which threads share the leader's;
    // without it every thread's table is scanned, which costs more and judges the same.
    UniqueFd ownTasks;
    UniqueFd* const tasks = process->keepsFiles ? &process->threads : &ownTasks;
    if (const int opened = openHeldDirectory(procDirFd, "task", tasks); opened != 0) {
        return isOutOfDescriptors(-opened) ? kStatusInternalError : kStatusNoSuchCode;
    }
    OSStatus verdict = kStatusSuccess;
    const int listed = forEachProcEntry(tasks->get(), [&](const char* name) {
        const std::optional<pid_t> tid = parseNumber<pid_t>(name);
        if (!tid || *tid == pid || kcmpFiles(pid, *tid) == 0) {
            return true;
        }
        UniqueFd task(::openat(tasks->get(), name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!task.valid()) {
            // A thread that has ended since the directory was read has no table.
            const int error = errno;
            verdict = error == ENOENT             ? kStatusSuccess
                      : isOutOfDescriptors(error) ? kStatusInternalError
                                                  : kStatusNoSuchCode;
            return verdict == kStatusSuccess;
        }
        UniqueFd threadTable;
        verdict = openTable(task.get(), &threadTable);
        if (verdict == kStatusSuccess) {
            verdict = scanTable(task.get(), threadTable.get(), nullptr, &scan);
        }
        return verdict == kStatusSuccess;
    });
    if (listed != 0) {
        return kStatusNoSuchCode;
    }
    if (verdict != kStatusSuccess) {
        return verdict;
    }
    return scan.held ? kStatusSuccess : kStatusNoSuchCode;
}

}  // namespace quillfen::platform
