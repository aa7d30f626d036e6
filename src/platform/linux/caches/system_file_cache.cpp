// System-file verdicts kept across connections, and the walk from "/" that one check shares
// between its libraries.
//
// Why a held verdict is as good as a walk: the walk establishes, for the names on the path,
// that each resolves without a link to a directory owned by root and writable by nobody else,
// and that the last one resolves to the mapped file. On every use the same facts are asked
// again, by name, from "/" down: fstatat of each name in its held parent must give the held
// directory's device and inode (a held descriptor keeps that inode from being reused) and
// root's-alone permissions, and fstatat of the file's name must give the mapped file. Only
// the opens are saved. Anything else, a directory made writable, a name renamed over or
// replaced, falls through to a fresh walk, whose verdict stands.
//
// A held file may also be found by the device and inode number that a mapping shows, without
// opening the mapping: on the file systems named in numbersNameOneFile the kernel gives an
// inode number to one live file of a superblock at a time, and stat shows the superblock's
// device and that number, as maps does; the held descriptor keeps the inode alive, so no
// other file can have its number meanwhile. Elsewhere (btrfs subvolumes share a superblock
// and their numbers; tmpfs and ramfs may wrap theirs) the mapping is opened as before.
//
// On tmpfs the numbers of a mapped file and of the file found by name may be equal for two
// files (its counter wraps at 2^32 unless mounted inode64, and a client in a mount namespace
// of its own can show another file under a system file's path): there the two must also
// have the same file handle, which holds the inode's random generation. ramfs gives no
// handles; there, as on file systems whose numbers do not repeat, the numbers decide.
//
// Why a watched verdict is as good as asking the names again (docs/caller-check-caches.md has
// the whole argument): what a name's fstatat shows can change only through its parent's
// entries (create, delete, rename, link: events on the parent's watch), the inode's own mode
// and owner (IN_ATTRIB on its own watch, whichever name the change came through), or a mount
// over the path (no inotify event: the mount table polls ready). Every directory from "/"
// down is held, hence watched, so a directory above made writable reports too. A name counts
// as confirmed only once an fstatat found it after both watches and the mount table were in
// place; the next check reads everything reported first, and anything at all (a lost event
// included) sends every name back to fstatat. A directory found replaced takes back every
// confirmation, since what lay below it was found in the old one; a new directory is watched
// from its open on and asked again at the next check. Without a watch (no descriptor to
// spare, max_user_watches reached, a file system whose changes need not pass through this
// kernel) a name is asked at every check, as before.
#include "platform/linux/caches/system_file_cache.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string_view>

#include "base/constants.h"
#include "platform/linux/caches/block_device_rule.h"
#include "platform/linux/caches/descriptor_budget.h"

namespace quillfen::platform {
namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";
constexpr std::string_view kRoot = "/";

// Owned by root and writable by nobody else.
bool isRootOnly(const struct stat& st) {
    return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool sameFile(const struct stat& a, dev_t device, ino_t inode) {
    return a.st_dev == device && a.st_ino == inode;
}

// The directory above `path` ("/a/b" gives "/a", "/a" gives "/"), and the last name.
std::pair<std::string, std::string> splitPath(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    std::string parent(slash == 0 ? kRoot : path.substr(0, slash));
    return {std::move(parent), std::string(path.substr(slash + 1))};
}

// "/" followed by names, none empty, "." or "..": as the kernel names a mapped file, so that
// each directory of the path has one spelling, its key.
bool isPlainPath(std::string_view path) {
    if (!path.starts_with('/') || (path.size() > 1 && path.ends_with('/'))) {
        return false;
    }
    for (std::string_view rest = path.substr(1); !rest.empty();) {
        const std::size_t slash = rest.find('/');
        const std::string_view name = rest.substr(0, slash);
        if (name.empty() || name == "." || name == "..") {
            return false;
        }
        rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
    }
    return true;
}

enum class Found { rootOnly, refused, full };

// What may change a held directory's verdict: its own mode and owner, the names in it, and
// its own removal or rename. (A mount over it is no event: the mount table tells that.)
constexpr std::uint32_t kDirectoryEvents = IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                           IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// A held file's own mode, owner and links, however it is reached: the name that leads to it
// is its directory's.
constexpr std::uint32_t kFileEvents = IN_ATTRIB;

void forgetConfirmations(SystemFileCache* cache) {
    for (auto& [path, directory] : cache->directories) {
        directory.confirmedUnderWatch = false;
    }
    for (auto& [key, file] : cache->files) {
        file.confirmedUnderWatch = false;
    }
}

// Closes the watches, and with them every watch the instance held.
void closeWatches(SystemFileCache* cache) {
    cache->watches = SystemWatches{};
    forgetConfirmations(cache);
    for (auto& [path, directory] : cache->directories) {
        directory.watch = -1;
    }
    for (auto& [key, file] : cache->files) {
        file.watch = -1;
    }
}

// Opens the watches when the budget allows them and they are not open; without them (no
// descriptor, no inotify instance left to this user) entries are held unwatched.
void openWatches(SystemFileCache* cache) {
    if (!cache->mayWatch || cache->watches.events.valid()) {
        return;
    }
    UniqueFd events(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    UniqueFd mounts(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    if (events.valid() && mounts.valid()) {
        cache->watches = SystemWatches{std::move(events), std::move(mounts)};
    }
}

// A watch on the inode that fd holds, or -1 (none left to this user: max_user_watches).
// Added through the descriptor's own link in /proc, which names the held inode whatever
// became of its path since; so the link is followed (no IN_DONT_FOLLOW).
int addWatch(const SystemWatches& watches, int fd, std::uint32_t mask) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    return ::inotify_add_watch(watches.events.get(), link.c_str(), mask);
}

// Watches the held entry unless it has a watch or its changes would not reach one. False when
// this user has no watch left (ENOSPC), so that the others wait for another time; an entry
// that cannot be watched for any other reason is left unwatched for good.
template <typename Held>
bool watchEntry(const SystemWatches& watches, Held* entry, std::uint32_t mask) {
    if (entry->watch >= 0 || !entry->changesReachWatch) {
        return true;
    }
    entry->watch = addWatch(watches, entry->fd.get(), mask);
    if (entry->watch < 0 && errno != ENOSPC) {
        entry->changesReachWatch = false;
    }
    return entry->watch >= 0 || errno != ENOSPC;
}

// Removes a watch that no held entry has any more (one inode held under two paths shares it).
void forgetWatch(SystemFileCache* cache, int watch) {
    if (watch < 0 || !cache->watches.events.valid()) {
        return;
    }
    for (const auto& [path, directory] : cache->directories) {
        if (directory.watch == watch) {
            return;
        }
    }
    for (const auto& [key, file] : cache->files) {
        if (file.watch == watch) {
            return;
        }
    }
    ::inotify_rm_watch(cache->watches.events.get(), watch);
}

// Whether a name just asked, and found the held entry, may count as confirmed at later checks:
// only if the watches that would report a change to it were in place before it was asked (its
// own, for its mode and owner; its directory's, for the name), and the mount table's.
bool confirmableUnderWatch(const SystemFileCache& cache, int watch, bool changesReachWatch,
                           const HeldDirectory* directory) {
    return cache.watches.events.valid() && watch >= 0 && changesReachWatch &&
           (directory == nullptr || (directory->watch >= 0 && directory->changesReachWatch));
}

// Everything the watches reported since the last check, read and dropped: any of it, a lost
// event (IN_Q_OVERFLOW) or a changed mount table included, and nothing held counts as
// confirmed. One poll when nothing happened.
void readWatches(SystemFileCache* cache) {
    const SystemWatches& watches = cache->watches;
    if (!watches.events.valid()) {
        return;
    }
    std::array<pollfd, 2> ready{
        {{watches.events.get(), POLLIN, 0}, {watches.mounts.get(), POLLPRI, 0}}};
    const int count = ::poll(ready.data(), ready.size(), 0);
    if (count == 0) {
        return;
    }
    forgetConfirmations(cache);
    if (count < 0 || ((ready[0].revents | ready[1].revents) & (POLLNVAL | POLLHUP)) != 0) {
        return;
    }
    if ((ready[0].revents & POLLIN) != 0) {
        alignas(inotify_event) std::array<char, kWatchEventBufferBytes> buffer{};
        for (std::size_t i = 0; i < kMaxWatchEventReads; ++i) {
            if (::read(watches.events.get(), buffer.data(), buffer.size()) <= 0) {
                break;
            }
        }
    }
}

// Holds the directory at `path` in the cache once `st`, its stat as the walk found it, is
// not the held one any more (or none was held): opened by `openIt`, which must give a directory
// that is root's alone, or -errno, and watched. Confirms it for this check, or says why not.
// `parent` is the held directory it was found in, null for "/".
Found holdDirectory(SystemWalk* walk, const std::string& path, const struct stat& st,
                    const HeldDirectory* parent, const std::function<int()>& openIt,
                    const HeldDirectory** directory) {
    SystemFileCache& cache = *walk->cache;
    const auto held = cache.directories.find(path);
    if (held != cache.directories.end() && sameFile(st, held->second.device, held->second.inode)) {
        held->second.confirmedUnderWatch = confirmableUnderWatch(
            cache, held->second.watch, held->second.changesReachWatch, parent);
    } else {
        if (held != cache.directories.end()) {
            const int watch = held->second.watch;
            cache.directories.erase(held);
            forgetWatch(&cache, watch);
            // What was confirmed below it was found in the directory that is gone.
            forgetConfirmations(&cache);
        }
        if (cache.directories.size() >= cache.maxDirectories) {
            return Found::full;
        }
        const int openedFd = openIt();
        UniqueFd fd(openedFd);
        if (openedFd < 0 && isOutOfDescriptors(-openedFd)) {
            walk->outOfDescriptors = true;
            return Found::refused;
        }
        struct stat opened {};
        if (!fd.valid() || ::fstat(fd.get(), &opened) != 0 || !isRootOnly(opened)) {
            walk->refused.insert(path);
            return Found::refused;
        }
        // Watched after the reply (watchSystemFiles), and asked again at the next check before
        // it counts as confirmed by its watch.
        HeldDirectory entry{std::move(fd), opened.st_dev, opened.st_ino};
        entry.changesReachWatch = isKernelServedFileSystem(entry.fd.get());
        cache.directories[path] = std::move(entry);
    }
    walk->confirmed.insert(path);
    *directory = &cache.directories.at(path);
    return Found::rootOnly;
}

// Judges the directory at `path` (a plain path: "/" or "/a/b"): found from "/"
// name by name without following a link, root's alone all the way. Once per check; held in
// the cache, where `full` says there is no room for it.
Found confirmDirectory(SystemWalk* walk, const std::string& path, const HeldDirectory** directory) {
    SystemFileCache& cache = *walk->cache;
    const auto held = cache.directories.find(path);
    if (walk->refused.contains(path)) {
        return Found::refused;
    }
    if (walk->confirmed.contains(path) && held != cache.directories.end()) {
        *directory = &held->second;
        return Found::rootOnly;
    }
    // Nothing reported since a name found it, with its watches in place before.
    const auto confirmedUnderWatch = [&] {
        const auto watched = cache.directories.find(path);
        if (watched == cache.directories.end() || !watched->second.confirmedUnderWatch) {
            return false;
        }
        walk->confirmed.insert(path);
        *directory = &watched->second;
        return true;
    };
    struct stat st {};
    if (path == kRoot) {
        if (confirmedUnderWatch()) {
            return Found::rootOnly;
        }
        // The daemon's root, as a walk opens it: the same inode as the held one, or a new one.
        if (::stat("/", &st) != 0 || !S_ISDIR(st.st_mode) || !isRootOnly(st)) {
            walk->refused.insert(path);
            return Found::refused;
        }
        return holdDirectory(
            walk, path, st, nullptr,
            [] {
                const int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
                return fd < 0 ? -errno : fd;
            },
            directory);
    }
    const auto [parentPath, name] = splitPath(path);
    const HeldDirectory* parent = nullptr;
    if (const Found above = confirmDirectory(walk, parentPath, &parent); above != Found::rootOnly) {
        if (above == Found::refused) {
            walk->refused.insert(path);
        }
        return above;
    }
    // After the parent: a parent found replaced has taken back what was confirmed below it.
    if (confirmedUnderWatch()) {
        return Found::rootOnly;
    }
    // By name in the confirmed parent, as the walk finds it: the held directory only when it
    // is still the one there.
    if (::fstatat(parent->fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(st.st_mode) || !isRootOnly(st)) {
        walk->refused.insert(path);
        return Found::refused;
    }
    const int parentFd = parent->fd.get();
    const std::string& entry = name;
    return holdDirectory(
        walk, path, st, parent,
        [parentFd, &entry] {
            const int fd =
                ::openat(parentFd, entry.c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
            return fd < 0 ? -errno : fd;
        },
        directory);
}

// The walk without the cache, each directory opened and closed on the way: for a check that
// finds the cache full. Component by component without following links (the kernel's path
// of a mapping has none), so that no directory on the way can be swapped for a link to
// elsewhere; every one of them must be root's alone. Invalid when not, or when an open
// failed for want of descriptors (walk->outOfDescriptors then). Each directory is closed as
// soon as the next one is open: two at a time at most.
UniqueFd openSystemDirectory(SystemWalk* walk, std::string_view path) {
    UniqueFd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid() && isOutOfDescriptors(errno)) {
        walk->outOfDescriptors = true;
    }
    struct stat st {};
    if (!dir.valid() || ::fstat(dir.get(), &st) != 0 || !isRootOnly(st)) {
        return UniqueFd();
    }
    std::string_view rest = path.substr(path.starts_with('/') ? 1 : 0);
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        const std::string name(rest.substr(0, slash));
        if (name.empty() || name == "." || name == "..") {
            return UniqueFd();
        }
        UniqueFd next(
            ::openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC | O_DIRECTORY));
        if (!next.valid() && isOutOfDescriptors(errno)) {
            walk->outOfDescriptors = true;
        }
        if (!next.valid() || ::fstat(next.get(), &st) != 0 || !isRootOnly(st)) {
            return UniqueFd();
        }
        dir = std::move(next);
        rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
    }
    return dir;
}

// True when the file found (foundFd, with the same numbers) is the mapped one (mapped, -1
// when not given): where numbers may repeat (`namedByNumber` false), by their file handles.
bool isMappedFile(int mapped, int foundFd, bool namedByNumber) {
    return mapped < 0 || namedByNumber || fileHandleOf(mapped) == fileHandleOf(foundFd);
}

// Drops a held file, and its watch once nothing else held has it.
void forgetFile(SystemFileCache* cache,
                std::map<std::pair<dev_t, ino_t>, HeldFile>::iterator held) {
    const int watch = held->second.watch;
    cache->files.erase(held);
    forgetWatch(cache, watch);
}

// The held file found again from "/": its directories confirmed, its name in the last one
// still `device` and `inode`, a regular file root's alone; or nothing reported since a name
// found it so under watch. Dropped from the cache when not.
bool confirmHeldFile(SystemWalk* walk, std::map<std::pair<dev_t, ino_t>, HeldFile>::iterator held,
                     dev_t device, ino_t inode) {
    const HeldDirectory* directory = nullptr;
    if (confirmDirectory(walk, held->second.directory, &directory) != Found::rootOnly) {
        forgetFile(walk->cache, held);
        return false;
    }
    HeldFile& file = held->second;
    if (file.confirmedUnderWatch) {
        return true;
    }
    struct stat st {};
    if (::fstatat(directory->fd.get(), file.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !sameFile(st, device, inode) || !S_ISREG(st.st_mode) || !isRootOnly(st)) {
        forgetFile(walk->cache, held);
        return false;
    }
    file.confirmedUnderWatch =
        confirmableUnderWatch(*walk->cache, file.watch, file.changesReachWatch, directory);
    return true;
}

}  // namespace

std::string fileHandleOf(int fd) {
    alignas(file_handle) std::array<unsigned char, sizeof(file_handle) + MAX_HANDLE_SZ> storage{};
    auto* handle = reinterpret_cast<file_handle*>(storage.data());
    handle->handle_bytes = MAX_HANDLE_SZ;
    int mountId = 0;
    if (::name_to_handle_at(fd, "", handle, &mountId, AT_EMPTY_PATH) != 0 ||
        handle->handle_bytes > MAX_HANDLE_SZ) {
        return {};
    }
    std::string bytes(reinterpret_cast<const char*>(&handle->handle_type),
                      sizeof(handle->handle_type));
    bytes.append(reinterpret_cast<const char*>(storage.data() + sizeof(file_handle)),
                 handle->handle_bytes);
    return bytes;
}

bool numbersNameOneFile(int fd) {
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0) {
        return false;
    }
    switch (static_cast<unsigned long>(fs.f_type)) {
        case EXT4_SUPER_MAGIC:
        case XFS_SUPER_MAGIC:
        case SQUASHFS_MAGIC:
        case EROFS_SUPER_MAGIC_V1:
            return true;
        default:
            return false;
    }
}

void watchSystemFiles(SystemFileCache* cache) {
    if (cache->directories.empty()) {
        return;
    }
    openWatches(cache);
    if (!cache->watches.events.valid()) {
        return;
    }
    for (auto& [path, directory] : cache->directories) {
        if (!watchEntry(cache->watches, &directory, kDirectoryEvents)) {
            return;
        }
    }
    for (auto& [key, file] : cache->files) {
        if (!watchEntry(cache->watches, &file, kFileEvents)) {
            return;
        }
    }
}

void emptySystemFileCache(SystemFileCache* cache) {
    cache->files.clear();
    cache->directories.clear();
    cache->watches = SystemWatches{};
}

void trimSystemFileCache(SystemFileCache* cache, std::size_t maxDirectories, std::size_t maxFiles,
                         bool mayWatch) {
    cache->maxDirectories = maxDirectories;
    cache->maxFiles = maxFiles;
    cache->mayWatch = mayWatch;
    if (cache->directories.size() > maxDirectories || cache->files.size() > maxFiles) {
        emptySystemFileCache(cache);
    }
    if (!mayWatch && cache->watches.events.valid()) {
        closeWatches(cache);
    }
}

SystemWalk beginSystemWalk(SystemFileCache* cache) {
    // Emptied whole rather than one entry at a time: simple, and a check fills it with what
    // it needs; held entries of files no longer mapped anywhere go with it.
    if (cache->directories.size() >= cache->maxDirectories ||
        cache->files.size() >= cache->maxFiles) {
        emptySystemFileCache(cache);
    }
    readWatches(cache);
    SystemWalk walk;
    walk.cache = cache;
    return walk;
}

bool isKnownSystemFile(SystemWalk* walk, const std::string& path, const struct stat& file,
                       int mapped) {
    const auto held = walk->cache->files.find({file.st_dev, file.st_ino});
    // An unlinked file is judged by a walk; so is one mapped through another of its names.
    if (held == walk->cache->files.end() || held->second.path != path || file.st_nlink == 0 ||
        !S_ISREG(file.st_mode) || !isRootOnly(file)) {
        return false;
    }
    // Another file with the held one's numbers: not that one, and the held entry stays.
    if (!isMappedFile(mapped, held->second.fd.get(), held->second.namedByNumber)) {
        return false;
    }
    return confirmHeldFile(walk, held, file.st_dev, file.st_ino);
}

bool isHeldSystemFile(SystemWalk* walk, const std::string& path, dev_t device, ino_t inode) {
    const auto held = walk->cache->files.find({device, inode});
    if (held == walk->cache->files.end() || held->second.path != path ||
        !held->second.namedByNumber) {
        return false;
    }
    return confirmHeldFile(walk, held, device, inode);
}

bool walkSystemFile(SystemWalk* walk, const std::string& path, const struct stat& file,
                    int mapped) {
    if (!S_ISREG(file.st_mode) || !isRootOnly(file) || !path.starts_with('/')) {
        return false;
    }
    std::string_view where = path;
    // Unlinked, as a package manager leaves a library it renamed a new one over: no name leads
    // to the file any more, but the directory it was in tells whose it is.
    const bool unlinked = file.st_nlink == 0 && where.ends_with(kDeletedSuffix);
    if (unlinked) {
        where.remove_suffix(kDeletedSuffix.size());
    }
    if (where == kRoot || !isPlainPath(where)) {
        return false;
    }
    auto [directoryPath, name] = splitPath(where);
    const HeldDirectory* directory = nullptr;
    UniqueFd uncached;
    int dirFd = -1;
    switch (confirmDirectory(walk, directoryPath, &directory)) {
        case Found::refused:
            return false;
        case Found::rootOnly:
            dirFd = directory->fd.get();
            break;
        case Found::full:
            uncached = openSystemDirectory(walk, directoryPath);
            if (!uncached.valid()) {
                return false;
            }
            dirFd = uncached.get();
            break;
    }
    struct stat st {};
    if (unlinked) {
        return ::fstat(dirFd, &st) == 0 && st.st_dev == file.st_dev;
    }
    UniqueFd found(::openat(dirFd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!found.valid() && isOutOfDescriptors(errno)) {
        walk->outOfDescriptors = true;
        return false;
    }
    if (!found.valid() || ::fstat(found.get(), &st) != 0 ||
        !sameFile(st, file.st_dev, file.st_ino)) {
        return false;
    }
    const bool namedByNumber = numbersNameOneFile(found.get());
    if (!isMappedFile(mapped, found.get(), namedByNumber)) {
        return false;
    }
    if (directory != nullptr && walk->cache->files.size() < walk->cache->maxFiles) {
        // Watched after the reply, asked again by name at the next check, as a directory is.
        HeldFile held{std::move(found), std::move(directoryPath), std::move(name), path,
                      namedByNumber};
        held.changesReachWatch = isKernelServedFileSystem(held.fd.get());
        walk->cache->files[{file.st_dev, file.st_ino}] = std::move(held);
    }
    return true;
}

}  // namespace quillfen::platform
