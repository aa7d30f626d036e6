// Whether a lease on a file also guards its bytes: its file system keeps them in memory, or
// on block devices that only root can write, as read from sysfs and /dev.
#include "platform/linux/caches/block_device_rule.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/constants.h"
#include "platform/linux/proc_files.h"
#include "util/unique_fd.h"

namespace quillfen::platform {
namespace {

// A small sysfs file of the directory dirFd, whole; nothing when it cannot be read or is not
// small.
std::optional<std::string> readSmallFileAt(int dirFd, const char* name) {
    constexpr std::size_t kMaxSysfsFileBytes = 4095;
    return readProcText(dirFd, name, kMaxSysfsFileBytes, FileEnd::emptyRead).value;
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

}  // namespace

bool isKernelServedFileSystem(int fd) {
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0) {
        return false;
    }
    // Local block and memory file systems only; anything else, known or not, is refused.
    // overlayfs is left out too: its lower layers may be FUSE, which it would hide.
    switch (static_cast<unsigned long>(fs.f_type)) {
        case EXT4_SUPER_MAGIC:  // also ext2 and ext3
        case XFS_SUPER_MAGIC:
        case BTRFS_SUPER_MAGIC:
        case F2FS_SUPER_MAGIC:
        case TMPFS_MAGIC:
        case RAMFS_MAGIC:
        case SQUASHFS_MAGIC:
        case EROFS_SUPER_MAGIC_V1:
        case ISOFS_SUPER_MAGIC:
        case MSDOS_SUPER_MAGIC:  // also vfat
            return true;
        default:
            return false;
    }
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
