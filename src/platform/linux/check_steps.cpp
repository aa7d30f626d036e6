// The texts that the caller check's step records share.
#include "platform/linux/check_steps.h"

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

std::string fileSystemText(int fd) {
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0) {
        return "système de fichiers illisible";
    }
    std::array<char, 32> magic{};
    std::snprintf(magic.data(), magic.size(), "0x%lx", static_cast<unsigned long>(fs.f_type));
    return std::string("système de fichiers de type ") + magic.data();
}

std::string ownershipText(const struct stat& st) {
    std::array<char, 16> mode{};
    std::snprintf(mode.data(), mode.size(), "%05o", static_cast<unsigned>(st.st_mode & 07777));
    return "uid " + std::to_string(st.st_uid) + ", gid " + std::to_string(st.st_gid) + ", mode " +
           mode.data();
}

}  // namespace quillfen::platform
