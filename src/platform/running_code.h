// The code a process runs besides its main executable: the executable mappings listed in
// /proc/<pid>/maps, and which of them a verified caller may have.
#pragma once

#include <openssl/x509.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/code_signing.h"

namespace quillfen::platform {

// A process may have up to vm.max_map_count (65530 by default) mappings, each with a path
// of up to PATH_MAX: more than this is not a client of ours, and is refused.
inline constexpr std::size_t kMaxMapsBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxMapsLineLength = 8192;

// One line of /proc/<pid>/maps.
struct Mapping {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    bool executable = false;
    dev_t device = 0;  // of the file's superblock; 0 without a file
    ino_t inode = 0;   // 0 without a file
    // As the kernel shows it: empty for an unnamed anonymous mapping, "[heap]" or "[vdso]"
    // for named ones, the file's path (possibly with " (deleted)") otherwise. Never trusted
    // to name the file: the file is opened through /proc/<pid>/map_files.
    std::string path;
};

// One line, without its line feed; nothing when any field is malformed.
std::optional<Mapping> parseMapsLine(std::string_view line);

// True for an executable mapping with no file behind it: code written at run time or
// injected. The kernel's own code pages ([vdso], [vsyscall], [uprobes]) are not.
bool isAnonymousCode(const Mapping& mapping);

// The executable mappings of the process behind an open /proc/<pid> directory, read once and
// bounded; nothing when the file cannot be read, is too long or has a line that does not parse.
std::optional<std::vector<Mapping>> readExecutableMappings(int procDirFd);

// True when the file behind fd lies on a local file system whose bytes the kernel itself
// serves, so that what is hashed is what is mapped (not FUSE, not a network file system).
bool isKernelServedFileSystem(int fd);

// True when `file` (stat of the mapped file) is a system file: owned by root and writable by
// nobody else, found at `path` through directories of which the same holds, up to "/".
bool isSystemFile(const std::string& path, const struct stat& file);

// Judges every executable mapping of the process behind procDirFd: the main executable
// (`executable`, its stat), system files, and files signed by the team of `leaf` (the leaf of
// the main executable's verified chain) against `anchors`. kStatusSuccess, or the first
// refusal: kStatusStaticCodeNotFound, kStatusSignatureNotVerifiable, kStatusUnsignedNestedCode,
// or kStatusNoSuchCode when the mappings cannot be read or changed while they were judged.
// With caches, signed libraries are verified as verifyCodeSignature does with them.
OSStatus checkRunningCode(int procDirFd, const struct stat& executable, const X509* leaf,
                          X509_STORE* anchors, VerificationCaches* caches = nullptr);

}  // namespace quillfen::platform
