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
#include "platform/linux/caches/system_file_cache.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <string_view>

#include "base/constants.h"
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

// Holds the directory at `path` in the cache once `st`, its stat as the walk found it, is
// not the held one any more (or none was held): opened by `openIt`, which must give a directory
// that is root's alone, or -errno. Confirms it for this check, or says why not.
Found holdDirectory(SystemWalk* walk, const std::string& path, const struct stat& st,
                    const std::function<int()>& openIt, const HeldDirectory** directory) {
    SystemFileCache& cache = *walk->cache;
    const auto held = cache.directories.find(path);
    if (held == cache.directories.end() || !sameFile(st, held->second.device, held->second.inode)) {
        if (held != cache.directories.end()) {
            cache.directories.erase(held);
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
        cache.directories[path] = HeldDirectory{std::move(fd), opened.st_dev, opened.st_ino};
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
    struct stat st {};
    if (path == kRoot) {
        // The daemon's root, as a walk opens it: the same inode as the held one, or a new one.
        if (::stat("/", &st) != 0 || !S_ISDIR(st.st_mode) || !isRootOnly(st)) {
            walk->refused.insert(path);
            return Found::refused;
        }
        return holdDirectory(
            walk, path, st,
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
        walk, path, st,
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

// The held file found again from "/": its directories confirmed, its name in the last one
// still `device` and `inode`, a regular file root's alone. Dropped from the cache when not.
bool confirmHeldFile(SystemWalk* walk, std::map<std::pair<dev_t, ino_t>, HeldFile>::iterator held,
                     dev_t device, ino_t inode) {
    const HeldDirectory* directory = nullptr;
    struct stat st {};
    if (confirmDirectory(walk, held->second.directory, &directory) != Found::rootOnly ||
        ::fstatat(directory->fd.get(), held->second.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !sameFile(st, device, inode) || !S_ISREG(st.st_mode) || !isRootOnly(st)) {
        walk->cache->files.erase(held);
        return false;
    }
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

void trimSystemFileCache(SystemFileCache* cache, std::size_t maxDirectories, std::size_t maxFiles) {
    cache->maxDirectories = maxDirectories;
    cache->maxFiles = maxFiles;
    if (cache->directories.size() > maxDirectories || cache->files.size() > maxFiles) {
        cache->files.clear();
        cache->directories.clear();
    }
}

SystemWalk beginSystemWalk(SystemFileCache* cache) {
    // Emptied whole rather than one entry at a time: simple, and a check fills it with what
    // it needs; held entries of files no longer mapped anywhere go with it.
    if (cache->directories.size() >= cache->maxDirectories ||
        cache->files.size() >= cache->maxFiles) {
        cache->files.clear();
        cache->directories.clear();
    }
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
        walk->cache->files[{file.st_dev, file.st_ino}] = HeldFile{
            std::move(found), std::move(directoryPath), std::move(name), path, namedByNumber};
    }
    return true;
}

}  // namespace quillfen::platform
