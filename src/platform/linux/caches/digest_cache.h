// The SHA-256 of a file's signed bytes, kept per inode while the daemon holds a read lease on
// it, so that a client seen before is not hashed again on every connection.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/constants.h"
#include "platform/linux/caches/lease_break_handler.h"
#include "platform/linux/signing/code_signature.h"
#include "util/unique_fd.h"

namespace quillfen::platform {

// One file: the descriptor that holds the lease, and the digest of its first `length` bytes.
struct DigestEntry {
    UniqueFd file;
    dev_t device = 0;
    ino_t inode = 0;
    std::uint64_t length = 0;
    Sha256Digest digest{};
    std::uint64_t lastUse = 0;
    // Its file system found to be one where a lease guards the bytes; until then the digest
    // is not reused.
    bool admitted = false;
    // On a file system that may give one inode number to two live files (tmpfs wraps its
    // numbers at 2^32 unless mounted inode64), the kernel's file handle of the file, which
    // also holds the inode's generation: a file found by its number must have this handle
    // too. Empty where the number alone names the file.
    std::string handle;
    // Once a signature block verified with this digest and was read again under the lease:
    // its SHA-256 and the file's size. The lease guards the whole file, so while it holds the
    // trailer and the block are the bytes that verified, and need not be read again.
    std::optional<Sha256Digest> block;
    std::uint64_t fileSize = 0;
    // Set by a check that found the lease held and the file still linked (in the fstat of the
    // file it verified, this inode), until the next tidy, which takes that instead of asking
    // the kernel again (see tidyDigestCache).
    bool foundSound = false;
};

// Bounded by `capacity` entries, hence descriptors, all close-on-exec: at most
// kDigestCacheEntries, fewer under a low descriptor limit (trimDigestCache). leaseSignal is 0
// until installLeaseBreakHandler has succeeded; without it, or with no capacity, nothing is
// kept.
struct DigestCache {
    int leaseSignal = 0;
    std::vector<DigestEntry> entries;
    std::uint64_t clock = 0;
    std::size_t capacity = kDigestCacheEntries;
};

// Sets the capacity and drops the least recently used entries beyond it.
void trimDigestCache(DigestCache* cache, std::size_t capacity);

// True while the daemon's lease on the entry's file is held and not being broken.
bool holdsReadLease(const DigestEntry& entry);

// The SHA-256 of the first length bytes of fd, as hashSignedBytes computes it: taken from the
// cache while a lease has guarded the file since it was hashed and its file system is one
// where the lease guards its bytes, and hashed (and remembered, under a lease) otherwise.
// False on a read error. st: the fstat of fd.
bool digestSignedBytes(DigestCache* cache, int fd, const struct stat& st, std::uint64_t length,
                       Sha256Digest* digest);

// The entry of the file behind fd (st: its fstat) while the daemon's lease on it holds and
// the file is the entry's own (see `handle`); with `admittedOnly`, only once its file system
// was admitted, as for reusing its digest. Null otherwise.
DigestEntry* findLeasedEntry(DigestCache* cache, int fd, const struct stat& st, bool admittedOnly);

// True when an entry for the file `device`/`inode` is kept and its file system admitted: its
// digest will likely be reused rather than the file hashed. A hint only, asking the kernel
// nothing: digestSignedBytes decides.
bool isDigestKept(const DigestCache& cache, dev_t device, ino_t inode);

// For the time between connections: judges the file system of the entries kept since the
// last call, dropping those where a lease does not guard the bytes, and drops the entries
// whose lease is gone or whose file was deleted since (its blocks stay allocated while the
// descriptor lives), closing their descriptors. The last close of a deleted file frees its
// page cache and blocks, tens of milliseconds for a large one, which should delay no caller.
// A broken entry that is looked up is dropped then, and a full table drops its stale entries
// before it evicts. An entry that the check just before found sound is not asked again: a
// break or a deletion since is found by the next tidy, as one just after this tidy would be,
// and no later check can find it sound again (a broken lease stays broken, an unlinked file
// stays unlinked).
void tidyDigestCache(DigestCache* cache);

}  // namespace quillfen::platform
