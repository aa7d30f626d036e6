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
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include "base/constants.h"
#include "platform/linux/caches/block_device_rule.h"
#include "platform/linux/caches/system_file_cache.h"

namespace quillfen::platform {
namespace {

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
    std::erase_if(cache->entries, [](DigestEntry& entry) {
        const bool foundSound = std::exchange(entry.foundSound, false);
        return (!foundSound && isStale(entry)) || !isAdmitted(&entry);
    });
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
            found->foundSound = st.st_nlink > 0;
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
    found->foundSound = st.st_nlink > 0;
    return &*found;
}

bool isDigestKept(const DigestCache& cache, dev_t device, ino_t inode) {
    return std::any_of(cache.entries.begin(), cache.entries.end(), [&](const DigestEntry& entry) {
        return entry.admitted && entry.device == device && entry.inode == inode;
    });
}

}  // namespace quillfen::platform
