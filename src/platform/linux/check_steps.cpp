// The texts that the caller check's step records share.
#include "platform/linux/check_steps.h"

#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <array>
#include <cstdio>

namespace quillfen::platform {

std::string procLinkText(int dirFd, const std::string& name) {
    std::array<char, 4096> target{};
    const ssize_t n = ::readlinkat(dirFd, name.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<std::size_t>(n) == target.size()) {
        return "?";
    }
    return std::string(target.data(), static_cast<std::size_t>(n));
}

namespace {

// The kernel's fs/fuse/inode.c; linux/magic.h lacks it.
constexpr unsigned long kFuseSuperMagic = 0x65735546;

// The names an administrator knows, for the types met most.
const char* fileSystemName(unsigned long type) {
    switch (type) {
        case EXT4_SUPER_MAGIC:
            return "ext2/3/4";
        case XFS_SUPER_MAGIC:
            return "xfs";
        case BTRFS_SUPER_MAGIC:
            return "btrfs";
        case TMPFS_MAGIC:
            return "tmpfs";
        case SQUASHFS_MAGIC:
            return "squashfs";
        case OVERLAYFS_SUPER_MAGIC:
            return "overlayfs";
        case NFS_SUPER_MAGIC:
            return "nfs";
        case kFuseSuperMagic:
            return "fuse";
        default:
            return nullptr;
    }
}

}  // namespace

std::string fileSystemText(int fd) {
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0) {
        return "système de fichiers illisible";
    }
    const auto type = static_cast<unsigned long>(fs.f_type);
    std::array<char, 32> magic{};
    std::snprintf(magic.data(), magic.size(), "0x%lx", type);
    const char* name = fileSystemName(type);
    return std::string("système de fichiers ") + (name != nullptr ? name : "de type") + " (" +
           magic.data() + ")";
}

std::string ownershipText(const struct stat& st) {
    std::array<char, 16> mode{};
    std::snprintf(mode.data(), mode.size(), "%05o", static_cast<unsigned>(st.st_mode & 07777));
    return "uid " + std::to_string(st.st_uid) + ", gid " + std::to_string(st.st_gid) + ", mode " +
           mode.data();
}

}  // namespace quillfen::platform
