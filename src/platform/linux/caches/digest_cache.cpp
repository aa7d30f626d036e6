// Why a kept digest is the digest of the file's bytes now. The lease (F_SETLEASE F_RDLCK) is
// taken before the first byte is hashed, on a descriptor the daemon keeps. The kernel grants
// it only while nobody has the file open for writing (a shared writable mapping keeps its
// file open for writing), and breaks it before any later open for writing or truncate goes
// on; so as long as the lease is held, nothing has written to the file through the file
// system since it was hashed. The inode stays pinned by the descriptor, so its number cannot
// pass to another file; a rename, `cp` to a new file or a hard link yields another inode and
// so a miss. What a lease cannot see is a write below the file system, to its backing store:
// isLeaseGuardedFileSystem admits only file systems where no one but root can do that.
#include "platform/linux/caches/digest_cache.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <optional>

#include "base/constants.h"
#include "platform/linux/caches/system_file_cache.h"
#include "platform/linux/proc_files.h"

namespace quillfen::platform {
namespace {

// The whole handler: release the broken lease so that the writer goes on at once. Only
// async-signal-safe calls; nothing else is touched, so no process-wide state is needed: the
// main code sees a released lease with F_GETLEASE. A wrong si_fd (a descriptor closed and
// reused meanwhile) can only release a lease too many, which drops an entry, never keeps one.
void releaseBrokenLease(int, siginfo_t* info, void*) {
    if (info == nullptr || info->si_code != POLL_MSG) {
        return;
    }
    const int saved = errno;
    ::fcntl(info->si_fd, F_SETLEASE, F_UNLCK);
    errno = saved;
}

// A small sysfs file of the directory dirFd, whole; nothing when it cannot be read or is not
// small.
std::optional<std::string> readSmallFileAt(int dirFd, const char* name) {
    constexpr std::size_t kMaxSysfsFileBytes = 4095;
    return readProcText(dirFd, name, kMaxSysfsFileBytes, FileEnd::emptyRead);
}

// The first line of a sysfs attribute.
std::optional<std::string> readAttributeAt(int dirFd, const char* name) {
    std::optional<std::string> text = readSmallFileAt(dirFd, name);
    if (text) {
        text->erase(std::min(text->find('\n'), text->size()));
    }
    return text;
}

bool existsAt(int dirFd, const char* name) {
    struct stat st {};
    return ::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The device's name as udev names its node (uevent's DEVNAME).
std::string deviceNameAt(int dirFd) {
    const std::string uevent = readSmallFileAt(dirFd, "uevent").value_or("");
    for (std::size_t at = 0; at < uevent.size();) {
        const std::size_t end = std::min(uevent.find('\n', at), uevent.size());
        const std::string_view line = std::string_view(uevent).substr(at, end - at);
        if (line.starts_with("DEVNAME=")) {
            return std::string(line.substr(8));
        }
        at = end + 1;
    }
    return {};
}

// Loop devices serve a file that its owner may write; nbd and ublk devices are served by a
// process, possibly over the network; zram may write back to any block device. None of
// them is a store that only root can change.
bool isServedByFileOrProcess(const std::string& name, int dirFd) {
    for (const std::string_view prefix : {"loop", "nbd", "ublkb", "zram"}) {
        if (name.starts_with(prefix)) {
            return true;
        }
    }
    return existsAt(dirFd, "loop");
}

// The node in devRoot that udev made for the device: a block device with its number, owned
// by root, writable by nobody else (its group only when that is root's).
bool hasRootOnlyNode(const std::string& name, int dirFd, const std::string& devRoot) {
    const std::optional<std::string> number = readAttributeAt(dirFd, "dev");
    unsigned int major = 0;
    unsigned int minor = 0;
    if (name.find("..") != std::string::npos || !number ||
        std::sscanf(number->c_str(), "%u:%u", &major, &minor) != 2) {
        return false;
    }
    struct stat st {};
    return ::lstat((devRoot + "/" + name).c_str(), &st) == 0 && S_ISBLK(st.st_mode) &&
           st.st_rdev == makedev(major, minor) && st.st_uid == 0 && (st.st_mode & S_IWOTH) == 0 &&
           ((st.st_mode & S_IWGRP) == 0 || st.st_gid == 0);
}

// One device's sysfs directory, and below it whatever it is made of. Walked by descriptor:
// ".." of a partition is its whole disk, and slaves/ holds links to the layers below.
bool isRootOnlyDeviceDir(int dirFd, const std::string& devRoot, std::size_t depth) {
    if (depth > kMaxBlockLayerDepth) {
        return false;
    }
    const std::string name = deviceNameAt(dirFd);
    if (name.empty() || isServedByFileOrProcess(name, dirFd) ||
        !hasRootOnlyNode(name, dirFd, devRoot)) {
        return false;
    }
    if (existsAt(dirFd, "partition")) {
        UniqueFd disk(::openat(dirFd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        return disk.valid() && isRootOnlyDeviceDir(disk.get(), devRoot, depth + 1);
    }
    if (readAttributeAt(dirFd, "removable").value_or("1") != "0") {
        return false;
    }
    // device-mapper and md devices list what they are made of in slaves/; every one of those
    // must pass, and a layer that lists nothing is not known to rest on anything sound.
    std::vector<std::string> slaves;
    if (const UniqueFd listing(::openat(dirFd, "slaves", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        listing.valid()) {
        forEachEntry(listing.get(), [&slaves](const char* slave) {
            slaves.emplace_back(slave);
            return true;
        });
    }
    if (slaves.empty()) {
        return !name.starts_with("dm-") && !name.starts_with("md");
    }
    for (const std::string& slave : slaves) {
        UniqueFd below(
            ::openat(dirFd, ("slaves/" + slave).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!below.valid() || !isRootOnlyDeviceDir(below.get(), devRoot, depth + 1)) {
            return false;
        }
    }
    return true;
}

// A lease gone, or a file deleted since (its blocks stay allocated while the descriptor
// lives): the entry is of no more use.
bool isStale(const DigestEntry& entry) {
    struct stat st {};
    return !holdsReadLease(entry) || ::fstat(entry.file.get(), &st) != 0 || st.st_nlink == 0;
}

// Judged once per entry, before its digest is first reused; see isLeaseGuardedFileSystem.
// Where the inode number may name another file as well (numbersNameOneFile says where not;
// a held descriptor keeps its inode's number taken), the entry keeps the file's handle,
// without which it is not admitted (ramfs gives none).
bool isAdmitted(DigestEntry* entry) {
    if (!entry->admitted && isLeaseGuardedFileSystem(entry->file.get())) {
        if (numbersNameOneFile(entry->file.get())) {
            entry->admitted = true;
        } else {
            entry->handle = fileHandleOf(entry->file.get());
            entry->admitted = !entry->handle.empty();
        }
    }
    return entry->admitted;
}

// True when fd is the entry's own file, not another one that has its number.
bool isEntryFile(const DigestEntry& entry, int fd) {
    return entry.handle.empty() || fileHandleOf(fd) == entry.handle;
}

void dropLeastRecentlyUsed(DigestCache* cache) {
    cache->entries.erase(std::min_element(
        cache->entries.begin(), cache->entries.end(),
        [](const DigestEntry& a, const DigestEntry& b) { return a.lastUse < b.lastUse; }));
}

void rememberDigest(DigestCache* cache, DigestEntry entry) {
    if (cache->entries.size() >= cache->capacity) {
        std::erase_if(cache->entries, isStale);
    }
    while (!cache->entries.empty() && cache->entries.size() >= cache->capacity) {
        dropLeastRecentlyUsed(cache);
    }
    cache->entries.push_back(std::move(entry));
}

}  // namespace

int installLeaseBreakHandler() {
    const int signal = SIGRTMIN + kLeaseBreakSignalOffset;
    if (signal > SIGRTMAX) {
        return 0;
    }
    struct sigaction action {};
    action.sa_sigaction = releaseBrokenLease;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (::sigaction(signal, &action, nullptr) != 0) {
        return 0;
    }
    // Blocked, the signal would leave every writer waiting for the kernel's break time.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    if (::pthread_sigmask(SIG_UNBLOCK, &set, nullptr) != 0) {
        return 0;
    }
    return signal;
}

bool holdsReadLease(const DigestEntry& entry) {
    // While a break is pending the kernel already reports F_UNLCK, the type it breaks to.
    return ::fcntl(entry.file.get(), F_GETLEASE) == F_RDLCK;
}

void trimDigestCache(DigestCache* cache, std::size_t capacity) {
    cache->capacity = capacity;
    while (cache->entries.size() > capacity) {
        dropLeastRecentlyUsed(cache);
    }
}

void tidyDigestCache(DigestCache* cache) {
    std::erase_if(cache->entries,
                  [](DigestEntry& entry) { return isStale(entry) || !isAdmitted(&entry); });
}

bool digestSignedBytes(DigestCache* cache, int fd, std::uint64_t length, Sha256Digest* digest) {
    struct stat st {};
    if (cache == nullptr || ::fstat(fd, &st) != 0) {
        return hashSignedBytes(fd, length, digest);
    }
    return digestSignedBytes(cache, fd, st, length, digest);
}

bool digestSignedBytes(DigestCache* cache, int fd, const struct stat& st, std::uint64_t length,
                       Sha256Digest* digest) {
    // Only a file that no user can have made: a kept descriptor keeps its file system and its
    // blocks alive, and one on a user's own tmpfs would pin that user's memory until the
    // daemon exits.
    if (cache == nullptr || cache->leaseSignal == 0 || cache->capacity == 0 ||
        !S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return hashSignedBytes(fd, length, digest);
    }
    const auto found =
        std::find_if(cache->entries.begin(), cache->entries.end(), [&](const DigestEntry& entry) {
            return entry.device == st.st_dev && entry.inode == st.st_ino;
        });
    if (found != cache->entries.end()) {
        if (found->length == length && holdsReadLease(*found) && isAdmitted(&*found)) {
            // Another file with the entry's number: hashed, and the entry kept for its own.
            if (!isEntryFile(*found, fd)) {
                return hashSignedBytes(fd, length, digest);
            }
            found->lastUse = ++cache->clock;
            *digest = found->digest;
            return true;
        }
        cache->entries.erase(found);
    }
    // A descriptor of our own on the same open file, kept with the entry; close-on-exec, and
    // the tool runner closes everything from 3 on anyway. The signal is chosen before the
    // lease is taken: a break would otherwise raise SIGIO, which ends the daemon.
    UniqueFd held(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
    if (!held.valid() || ::fcntl(held.get(), F_SETSIG, cache->leaseSignal) != 0 ||
        ::fcntl(held.get(), F_SETLEASE, F_RDLCK) != 0) {
        // Someone has it open for writing (EAGAIN), or leases are not to be had here.
        return hashSignedBytes(fd, length, digest);
    }
    if (!hashSignedBytes(held.get(), length, digest)) {
        return false;
    }
    // Kept whatever the file system for now: whether a lease guards its bytes is judged
    // after the reply (tidyDigestCache), or at the latest before the digest is reused, so
    // that a new client's check does not wait for the walk through /sys. Broken while
    // hashing: the digest is of bytes that may have changed under it; used for this check
    // only, as today's hashing is, and not kept.
    DigestEntry entry;
    entry.file = std::move(held);
    entry.device = st.st_dev;
    entry.inode = st.st_ino;
    entry.length = length;
    entry.digest = *digest;
    entry.lastUse = ++cache->clock;
    if (holdsReadLease(entry)) {
        rememberDigest(cache, std::move(entry));
    }
    return true;
}

DigestEntry* findLeasedEntry(DigestCache* cache, int fd, const struct stat& st, bool admittedOnly) {
    if (cache == nullptr) {
        return nullptr;
    }
    const auto found =
        std::find_if(cache->entries.begin(), cache->entries.end(), [&](const DigestEntry& entry) {
            return entry.device == st.st_dev && entry.inode == st.st_ino;
        });
    if (found == cache->entries.end() || (admittedOnly && !isAdmitted(&*found)) ||
        !holdsReadLease(*found) || !isEntryFile(*found, fd)) {
        return nullptr;
    }
    found->lastUse = ++cache->clock;
    return &*found;
}

bool isDigestKept(const DigestCache& cache, dev_t device, ino_t inode) {
    return std::any_of(cache.entries.begin(), cache.entries.end(), [&](const DigestEntry& entry) {
        return entry.admitted && entry.device == device && entry.inode == inode;
    });
}

bool isLeaseGuardedFileSystem(int fd) {
    struct statfs fs {};
    struct stat st {};
    if (::fstatfs(fd, &fs) != 0 || ::fstat(fd, &st) != 0) {
        return false;
    }
    switch (static_cast<unsigned long>(fs.f_type)) {
        // Memory only: the page cache is the file, there is no store below it to write.
        case TMPFS_MAGIC:
        case RAMFS_MAGIC:
            return true;
        // One block device holds every byte of a file (its journal is read back only when
        // mounting), and st_dev names that device. Other block file systems are hashed
        // every time: XFS may keep data on a realtime device, btrfs and f2fs on several, and
        // st_dev does not always name the device behind them.
        case EXT4_SUPER_MAGIC:
            return isRootOnlyBlockDevice(st.st_dev);
        default:
            return false;
    }
}

bool isRootOnlyBlockDevice(dev_t device, const std::string& sysRoot, const std::string& devRoot) {
    if (major(device) == 0) {
        return false;  // an anonymous device: no block device behind it
    }
    const std::string link = sysRoot + "/dev/block/" + std::to_string(major(device)) + ":" +
                             std::to_string(minor(device));
    UniqueFd dir(::open(link.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    return dir.valid() && isRootOnlyDeviceDir(dir.get(), devRoot, 0);
}

}  // namespace quillfen::platform
