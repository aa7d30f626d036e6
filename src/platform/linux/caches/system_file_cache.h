// System-file verdicts kept across connections: each directory walked from "/" and each file
// found a system file stay open here (O_PATH, close-on-exec), so that the next check confirms
// the same facts with one fstatat per directory and per file instead of opening every
// directory of the path again; and, where inotify watches them, with no call at all while
// nothing has changed.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <map>
#include <set>
#include <string>
#include <utility>

#include "base/constants.h"
#include "util/unique_fd.h"

namespace quillfen::platform {

// One directory as it was found, held so that its inode number names it and no other for as
// long as the entry lives.
struct HeldDirectory {
    UniqueFd fd;
    dev_t device = 0;
    ino_t inode = 0;
    int watch = -1;  // its inotify watch, -1 when it has none
    // Its file system makes every change through this kernel, so that inotify sees it, and
    // nothing but the watch limit kept a watch from being added.
    bool changesReachWatch = false;
    // Confirmed by name after its own watch and its parent's were in place, with nothing
    // reported since: the next check takes it as confirmed without asking again.
    bool confirmedUnderWatch = false;
};

// One file found to be a system file at `path` (the kernel's name of the mapping), held for
// the same reason.
struct HeldFile {
    UniqueFd fd;
    std::string directory;  // "/" or "/a/b": a key of SystemFileCache::directories
    std::string name;
    std::string path;
    // Its file system gives an inode number to one live file at a time, and its stat shows
    // the superblock's device and the kernel's own inode number: then those two, as a mapping
    // shows them, name this file and no other while it is held.
    bool namedByNumber = false;
    int watch = -1;  // as for HeldDirectory
    bool changesReachWatch = false;
    bool confirmedUnderWatch = false;
};

// What tells a check that nothing held has changed since the last one: an inotify instance
// with a watch on each held directory and file, and the daemon's mount table, which polls
// ready (POLLPRI) once a mount came or went in its namespace, since inotify sees no mount.
// Both open or neither; two kept descriptors (kSystemWatchDescriptors).
struct SystemWatches {
    UniqueFd events;  // inotify, non-blocking, close-on-exec
    UniqueFd mounts;  // /proc/self/mountinfo
};

// The daemon's owner of the held descriptors; bounded by maxDirectories and maxFiles (at most
// kMaxSystemDirectories and kMaxSystemFiles, fewer under a low descriptor limit), emptied at
// the start of a check that finds it full. With no room for a directory, the walk goes on
// uncached. Watched only where the descriptor budget leaves room for the watches (mayWatch);
// without them every held entry is confirmed by name at every check.
struct SystemFileCache {
    std::map<std::string, HeldDirectory> directories;  // by path, "/" included
    std::map<std::pair<dev_t, ino_t>, HeldFile> files;
    std::size_t maxDirectories = kMaxSystemDirectories;
    std::size_t maxFiles = kMaxSystemFiles;
    SystemWatches watches;
    bool mayWatch = false;
};

// Sets the bounds and whether the watches may be kept, and empties the cache whole when it
// holds more than they allow; without watches, nothing held counts as confirmed any more.
void trimSystemFileCache(SystemFileCache* cache, std::size_t maxDirectories, std::size_t maxFiles,
                         bool mayWatch);

// Drops everything held, the watches included.
void emptySystemFileCache(SystemFileCache* cache);

// Opens the watches when mayWatch allows them, and watches whatever is held without a watch:
// between checks, after the reply, so that no check needs the descriptors at its peak, and
// before the fstatat of the next check, after which a name may count as confirmed.
void watchSystemFiles(SystemFileCache* cache);

// What one check has judged already: each directory is judged once per check, however many
// of the process's libraries lie below it.
struct SystemWalk {
    SystemFileCache* cache = nullptr;
    std::set<std::string> confirmed;  // found root's alone, from "/", in this check
    std::set<std::string> refused;
    // A walk that failed because the daemon had no descriptor left: no verdict on the file.
    bool outOfDescriptors = false;
};

// True when the file behind fd lies on a file system that gives an inode number to one live
// file of a superblock at a time, and whose stat shows the superblock's device and the
// kernel's own number (ext4, XFS, squashfs, EROFS). Not btrfs, whose subvolumes share a
// superblock and their numbers; not tmpfs, which wraps its numbers at 2^32 unless mounted
// inode64; not ramfs, whose numbers come from a counter the whole kernel shares.
bool numbersNameOneFile(int fd);

// Starts the walks of one check over `cache`, emptying it first when it is full. Reads what the
// watches reported since the last check: anything at all (an event, a lost event, a mount)
// and no held entry counts as confirmed until a name found it again.
SystemWalk beginSystemWalk(SystemFileCache* cache);

// True when `file` (the fstat of a mapped file whose kernel name is `path`) was found a system
// file at that very path before, and still is: its directories confirmed from "/" as below,
// its name there still the same inode, the file itself still root's alone. False means "not
// known", never "refused": the caller walks then.
//
// `mapped`, when given, is the mapped file itself (opened O_PATH): on a file system whose
// numbers may name two files at once (tmpfs wraps them), the file found must also have its
// file handle, which holds the inode's generation. Where the file system gives no handles
// (ramfs) the numbers alone decide, as they do without `mapped`.
bool isKnownSystemFile(SystemWalk* walk, const std::string& path, const struct stat& file,
                       int mapped = -1);

// True when the file that a mapping shows as `path` on `device` with inode number `inode` is
// held here as a system file at that very path, on a file system where the number names it
// (HeldFile::namedByNumber), and still is one: its directories confirmed from "/", its name
// there still that inode, the file root's alone. Asks nothing of the mapping itself, so the
// check needs no descriptor of it. False means "not known", as for isKnownSystemFile.
bool isHeldSystemFile(SystemWalk* walk, const std::string& path, dev_t device, ino_t inode);

// The system-file rule, through the walk: `file` (the fstat of the mapped file) is a regular
// file owned by root and writable by nobody else, found at `path` through directories of which
// the same holds, up to "/"; or, unlinked (`path` ends with " (deleted)"), it was in such a
// directory on its own device. Directories already confirmed in this check are not judged
// again; the others are judged by the cache's held descriptors, or opened and kept.
// `mapped` as for isKnownSystemFile. False too when an open failed for want of descriptors,
// which sets walk->outOfDescriptors.
bool walkSystemFile(SystemWalk* walk, const std::string& path, const struct stat& file,
                    int mapped = -1);

// The kernel's file handle of the file behind fd (its type, then its bytes); empty when the
// file system gives none.
std::string fileHandleOf(int fd);

}  // namespace quillfen::platform
