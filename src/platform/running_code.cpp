// The code a process runs besides its main executable: its executable mappings, and the
// rules that admit each one (the executable itself, system files, files signed by its team).
#include "platform/running_code.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <set>
#include <utility>

#include "platform/code_signature.h"
#include "platform/unique_fd.h"

namespace quillfen::platform {
namespace {

// Executable pages that the kernel itself maps into every process, or into a traced one
// (uprobes' out-of-line area): no file is behind them and no user code can be named so.
constexpr std::array<std::string_view, 3> kKernelCodeNames = {"[vdso]", "[vsyscall]", "[uprobes]"};

template <typename T>
std::optional<T> parseNumber(std::string_view digits, int base) {
    T value{};
    const char* end = digits.data() + digits.size();
    const auto [ptr, ec] = std::from_chars(digits.data(), end, value, base);
    if (digits.empty() || ec != std::errc() || ptr != end) {
        return std::nullopt;
    }
    return value;
}

// The text before the next space; `rest` then starts after that space.
std::string_view takeField(std::string_view* rest) {
    const std::size_t space = rest->find(' ');
    const std::string_view field = rest->substr(0, space);
    rest->remove_prefix(space == std::string_view::npos ? rest->size() : space + 1);
    return field;
}

bool isKernelCode(const Mapping& mapping) {
    if (mapping.inode != 0) {
        return false;
    }
    for (const std::string_view name : kKernelCodeNames) {
        if (mapping.path == name) {
            return true;
        }
    }
    return false;
}

std::string hex(std::uint64_t value) {
    std::array<char, 16> digits{};
    const auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), value, 16);
    return std::string(digits.data(), end);
}

// Owned by root and writable by nobody else.
bool isRootOnly(const struct stat& st) {
    return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The team identifier of a signing leaf: the organisational units of its subject, as UTF-8.
std::vector<std::string> teamOf(const X509* leaf) {
    std::vector<std::string> team;
    const X509_NAME* subject = leaf != nullptr ? X509_get_subject_name(leaf) : nullptr;
    if (subject == nullptr) {
        return team;
    }
    for (int i = X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, -1); i >= 0;
         i = X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, i)) {
        unsigned char* converted = nullptr;
        const int length = ASN1_STRING_to_UTF8(
            &converted, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i)));
        if (length < 0) {
            return {};
        }
        team.emplace_back(reinterpret_cast<const char*>(converted),
                          static_cast<std::size_t>(length));
        OPENSSL_free(converted);
    }
    return team;
}

// Library validation: a file signed in our format, to our anchors, by the executable's team.
bool isSignedByTeam(int fd, const std::vector<std::string>& team, X509_STORE* anchors,
                    VerificationCaches* caches) {
    if (team.empty()) {
        return false;
    }
    const SignatureCheck signature = verifyCodeSignature(fd, anchors, caches);
    return signature.status == kStatusSuccess &&
           teamOf(sk_X509_value(signature.chain.get(), 0)) == team;
}

std::string readLinkAt(int dirFd, const std::string& name) {
    std::array<char, 8192> target{};
    const ssize_t n = ::readlinkat(dirFd, name.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<std::size_t>(n) == target.size()) {
        return {};
    }
    return std::string(target.data(), static_cast<std::size_t>(n));
}

// One file-backed executable mapping, opened through map_files rather than by its path,
// which its owner may have renamed or replaced. map_files needs CAP_SYS_ADMIN (or, from
// Linux 5.9, CAP_CHECKPOINT_RESTORE) in the initial user namespace: the daemon runs as root.
OSStatus checkMappedFile(int procDirFd, const Mapping& mapping,
                         const std::vector<std::string>& team, X509_STORE* anchors,
                         VerificationCaches* caches) {
    const std::string name = "map_files/" + hex(mapping.start) + "-" + hex(mapping.end);
    // O_PATH first: it asks nothing of the file system, so a FUSE server is not consulted
    // (nor can it refuse root, as it does without allow_other) before it is recognised.
    UniqueFd found(::openat(procDirFd, name.c_str(), O_PATH | O_CLOEXEC));
    if (!found.valid()) {
        return kStatusNoSuchCode;
    }
    if (!isKernelServedFileSystem(found.get())) {
        return kStatusSignatureNotVerifiable;
    }
    // The range may have been unmapped and mapped again since maps was read.
    struct stat st {};
    if (::fstat(found.get(), &st) != 0 || st.st_dev != mapping.device ||
        st.st_ino != mapping.inode) {
        return kStatusNoSuchCode;
    }
    if (isSystemFile(readLinkAt(procDirFd, name), st)) {
        return kStatusSuccess;
    }
    UniqueFd file(::openat(procDirFd, name.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat opened {};
    if (!file.valid() || ::fstat(file.get(), &opened) != 0 || opened.st_dev != st.st_dev ||
        opened.st_ino != st.st_ino) {
        return kStatusNoSuchCode;
    }
    return isSignedByTeam(file.get(), team, anchors, caches) ? kStatusSuccess
                                                             : kStatusUnsignedNestedCode;
}

}  // namespace

std::optional<Mapping> parseMapsLine(std::string_view line) {
    if (line.size() > kMaxMapsLineLength) {
        return std::nullopt;
    }
    std::string_view rest = line;
    const std::string_view range = takeField(&rest);
    const std::string_view perms = takeField(&rest);
    const std::string_view offset = takeField(&rest);
    const std::string_view device = takeField(&rest);
    const std::string_view inode = takeField(&rest);

    Mapping mapping;
    const std::size_t dash = range.find('-');
    const std::size_t colon = device.find(':');
    if (dash == std::string_view::npos || colon == std::string_view::npos) {
        return std::nullopt;
    }
    const auto start = parseNumber<std::uint64_t>(range.substr(0, dash), 16);
    const auto end = parseNumber<std::uint64_t>(range.substr(dash + 1), 16);
    const auto major = parseNumber<unsigned int>(device.substr(0, colon), 16);
    const auto minor = parseNumber<unsigned int>(device.substr(colon + 1), 16);
    const auto number = parseNumber<std::uint64_t>(inode, 10);
    if (!start || !end || *start >= *end || !major || !minor || !number ||
        !parseNumber<std::uint64_t>(offset, 16)) {
        return std::nullopt;
    }
    if (perms.size() != 4 || (perms[0] != 'r' && perms[0] != '-') ||
        (perms[1] != 'w' && perms[1] != '-') || (perms[2] != 'x' && perms[2] != '-') ||
        (perms[3] != 'p' && perms[3] != 's')) {
        return std::nullopt;
    }
    // The path is padded to a column; it cannot begin with a space (it is "/...", "[...]"
    // or a pseudo-file name such as "anon_inode:...").
    const std::size_t path = rest.find_first_not_of(' ');
    mapping.start = *start;
    mapping.end = *end;
    mapping.executable = perms[2] == 'x';
    mapping.device = makedev(*major, *minor);
    mapping.inode = static_cast<ino_t>(*number);
    mapping.path = path == std::string_view::npos ? std::string() : std::string(rest.substr(path));
    return mapping;
}

bool isAnonymousCode(const Mapping& mapping) {
    return mapping.executable && mapping.inode == 0 && !isKernelCode(mapping);
}

std::optional<std::vector<Mapping>> readExecutableMappings(int procDirFd) {
    UniqueFd fd(::openat(procDirFd, "maps", O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) {
        return std::nullopt;
    }
    std::vector<Mapping> mappings;
    std::string pending;  // the start of a line whose line feed has not been read yet
    std::array<char, 65536> chunk;
    std::size_t total = 0;
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        total += static_cast<std::size_t>(n);
        if (total > kMaxMapsBytes) {
            return std::nullopt;
        }
        pending.append(chunk.data(), static_cast<std::size_t>(n));
        std::size_t begin = 0;
        for (std::size_t end = pending.find('\n'); end != std::string::npos;
             begin = end + 1, end = pending.find('\n', begin)) {
            std::optional<Mapping> mapping =
                parseMapsLine(std::string_view(pending).substr(begin, end - begin));
            if (!mapping) {
                return std::nullopt;
            }
            if (mapping->executable) {
                mappings.push_back(std::move(*mapping));
            }
        }
        pending.erase(0, begin);
        if (pending.size() > kMaxMapsLineLength) {
            return std::nullopt;
        }
    }
    // Every line the kernel writes ends with a line feed: anything else was cut short.
    if (!pending.empty()) {
        return std::nullopt;
    }
    return mappings;
}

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

bool isSystemFile(const std::string& path, const struct stat& file) {
    if (!S_ISREG(file.st_mode) || !isRootOnly(file) || !path.starts_with('/')) {
        return false;
    }
    // Component by component without following links (the kernel's path of a mapping has
    // none), so that no directory on the way can be swapped for a link to elsewhere.
    UniqueFd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!dir.valid() || ::fstat(dir.get(), &st) != 0 || !isRootOnly(st)) {
        return false;
    }
    std::string_view rest = std::string_view(path).substr(1);
    for (;;) {
        const std::size_t slash = rest.find('/');
        const bool last = slash == std::string_view::npos;
        const std::string name(rest.substr(0, slash));
        if (name.empty() || name == "." || name == "..") {
            return false;
        }
        UniqueFd next(::openat(dir.get(), name.c_str(),
                               O_PATH | O_NOFOLLOW | O_CLOEXEC | (last ? 0 : O_DIRECTORY)));
        if (!next.valid() || ::fstat(next.get(), &st) != 0) {
            return false;
        }
        if (last) {
            return st.st_dev == file.st_dev && st.st_ino == file.st_ino;
        }
        if (!isRootOnly(st)) {
            return false;
        }
        dir = std::move(next);
        rest.remove_prefix(slash + 1);
    }
}

OSStatus checkRunningCode(int procDirFd, const struct stat& executable, const X509* leaf,
                          X509_STORE* anchors, VerificationCaches* caches) {
    const std::optional<std::vector<Mapping>> mappings = readExecutableMappings(procDirFd);
    if (!mappings) {
        return kStatusNoSuchCode;
    }
    // Code with no file behind it is refused before any file is looked at.
    bool executableMapped = false;
    for (const Mapping& mapping : *mappings) {
        if (isAnonymousCode(mapping)) {
            return kStatusStaticCodeNotFound;
        }
        executableMapped |=
            mapping.device == executable.st_dev && mapping.inode == executable.st_ino;
    }
    // A process that no longer maps its executable has exited, or runs something else.
    if (!executableMapped) {
        return kStatusNoSuchCode;
    }
    // Each file once, however many segments it has; the executable is judged already.
    const std::vector<std::string> team = teamOf(leaf);
    std::set<std::pair<dev_t, ino_t>> judged{{executable.st_dev, executable.st_ino}};
    for (const Mapping& mapping : *mappings) {
        if (mapping.inode == 0 || judged.contains({mapping.device, mapping.inode})) {
            continue;
        }
        if (const OSStatus status = checkMappedFile(procDirFd, mapping, team, anchors, caches);
            status != kStatusSuccess) {
            return status;
        }
        judged.insert({mapping.device, mapping.inode});
    }
    return kStatusSuccess;
}

}  // namespace quillfen::platform
