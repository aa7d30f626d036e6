// Which file systems the kernel itself serves, and which of those a read lease fully guards:
// those whose bytes nobody but root can change below the file system.
#pragma once

#include <sys/types.h>

#include <string>

namespace quillfen::platform {

// True when the file behind fd lies on a local file system whose bytes the kernel itself
// serves, so that what is hashed is what is mapped, and every change to it goes through this
// kernel's own file-system calls, which report to inotify: not FUSE or a network file system,
// whose servers change them unseen.
bool isKernelServedFileSystem(int fd);

// True when a lease on the file behind fd also guards its bytes: its file system keeps them
// in memory (tmpfs, ramfs) or on block devices that only root can write (see below).
bool isLeaseGuardedFileSystem(int fd);

// The block-device half of that rule, for the device `device` (st_dev of a file on a block
// file system), read from sysRoot ("/sys") and devRoot ("/dev"): every device down to the
// bottom of its device-mapper and md layers is no loop, network or user-space device, is not
// removable, and has a node in devRoot that only root may write.
bool isRootOnlyBlockDevice(dev_t device, const std::string& sysRoot = "/sys",
                           const std::string& devRoot = "/dev");

}  // namespace quillfen::platform
